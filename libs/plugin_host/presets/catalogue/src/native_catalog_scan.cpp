/*
 * Runs a catalogue scan on a supervisor thread and turns what it finds into one catalogue or one
 * typed error. NativeCatalogScan::start hands the job to native_catalog_scan, which runs the
 * contained worker process and the factory scan side by side and then combines their outcomes. The
 * supervisor thread shares a result slot and a finished flag with the caller's object. The caller
 * polls finished() and takes the result once with join(); destroying the object earlier raises the
 * cancel flag and waits.
 */
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"

#include <exception>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/plugin_host/native_process/contained_worker.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using native_process::ContainedWorkerError;

using Kind = CatalogError::Kind;

CatalogOutcome failure(Kind kind, std::string detail = {}) {
  return std::unexpected(CatalogError{kind, std::move(detail)});
}

// A kind without a case falls to not_safe, whose text speaks of cancellation as well as of a scan
// that could not complete.
Kind worker_failure_kind(const ContainedWorkerError& error) {
  switch (error.kind) {
    case ContainedWorkerError::Kind::spawn_failed: return Kind::helper_not_started;
    case ContainedWorkerError::Kind::timed_out: return Kind::timed_out;
    case ContainedWorkerError::Kind::exit_code: return Kind::worker_failed;
    case ContainedWorkerError::Kind::output_limit: return Kind::output_limit;
    default: return Kind::not_safe;
  }
}

// Worker items keep their place and win over factory items with the same id. The duplicate test
// comes before the limit test, so a full worker list followed by nothing but duplicates is not
// marked as cut. With one free place and three new factory items, the first is added, the second
// sets cut and ends the loop, and the result is partial.
NativePresetCatalog merged(NativePresetCatalog worker, const NativePresetCatalog& factory) {
  std::unordered_set<std::string> ids;
  for (const auto& item : worker.items) ids.insert(item.id);
  bool cut = false;
  for (const auto& item : factory.items) {
    if (ids.contains(item.id)) continue;
    if (worker.items.size() >= kNativeCatalogItemLimit) {
      cut = true;
      break;
    }
    ids.insert(item.id);
    worker.items.push_back(item);
  }
  worker.supported = worker.supported || factory.supported;
  worker.partial = worker.partial || factory.partial || cut;
  return worker;
}

NativePresetCatalog marked_partial(NativePresetCatalog catalog) {
  catalog.partial = true;
  return catalog;
}

}  // namespace

// Undecodable and refused pass on the detail filled in by native_catalog_worker_run; the other
// listed kinds give a fixed sentence and ignore detail.
std::string CatalogError::text() const {
  switch (kind) {
    case Kind::helper_not_started:
      return "Native catalog helper could not start. Repair or reinstall the preset indexer.";
    case Kind::timed_out: return "Native catalog scan exceeded 30 seconds and was stopped. Try refreshing the sounds list.";
    case Kind::worker_failed: return "Native catalog worker failed or crashed; saved states remain available.";
    case Kind::output_limit: return "Native catalog worker exceeded its output limit.";
    case Kind::not_safe: return "Native catalog scan was cancelled or could not complete safely.";
    case Kind::scan_fault: return "catalog worker failed";
    case Kind::undecodable:
    case Kind::refused: return detail;
    case Kind::no_source: return "No usable preset source.";
    case Kind::file_indexing_stopped: return "File indexing stopped.";
    case Kind::scan_stopped: return "Preset scan stopped.";
  }
  return detail;
}

CatalogOutcome native_catalog_worker_run(const CatalogWorkerRequest& request, const std::atomic<bool>& cancel) {
  std::vector<std::string> arguments{request.bundle_path, request.plugin_id};
  if (request.private_module_path) arguments.push_back(*request.private_module_path);
  const native_process::ContainedWorkerRequest worker{request.worker_program, kCatalogWorkerStdoutBytes,
                                                      kCatalogWorkerStderrBytes, kCatalogWorkerTimeLimit, false};
  auto run = native_process::contained_worker_run(worker, arguments, cancel);
  if (!run) return failure(worker_failure_kind(run.error()));
  auto catalog = native_preset_catalog_from_json(run->standard_output);
  if (!catalog) return failure(Kind::undecodable, catalog.error().text());
  // Output that parses is still held against the requested plugin id, and a catalogue that does
  // not pass is dropped whole rather than trimmed.
  if (auto checked = native_preset_catalog_check(*catalog, request.plugin_id); !checked) {
    return failure(Kind::refused, checked.error().text());
  }
  return std::move(*catalog);
}

CatalogOutcome scan_native_catalog(const std::filesystem::path& indexer, const std::filesystem::path& bundle,
                                   std::string_view native_plugin_id,
                                   const std::optional<std::filesystem::path>& hosted_module,
                                   const std::atomic<bool>& cancel) {
  // An absent module stays empty, so the worker gets two arguments instead of a blank third one.
  std::optional<std::string> module;
  if (hosted_module) module = platform::path_text(*hosted_module);
  return native_catalog_worker_run(
      {platform::path_text(bundle), true, std::string(native_plugin_id), std::move(module), platform::path_text(indexer)},
      cancel);
}

FileIndexOutcomes file_index_run(const NativeCatalogScanJob& job) {
  FileIndexOutcomes outcomes;
  std::optional<CatalogOutcome> factory;
  std::thread side;
  if (job.factory_scan) {
    try {
      side = std::thread([&] {
        // A fault of the scan ends only the scan: its outcome says so.
        try {
          factory = (*job.factory_scan)(*job.cancel);
        } catch (...) {
          factory = failure(Kind::file_indexing_stopped);
        }
      });
    } catch (const std::system_error&) {
      factory = failure(Kind::file_indexing_stopped);
    }
  }
  if (job.worker) outcomes.worker = native_catalog_worker_run(*job.worker, *job.cancel);
  // The side thread writes to factory, a local of this call, so factory may be read only after
  // this join.
  if (side.joinable()) side.join();
  outcomes.factory = std::move(factory);
  return outcomes;
}

// A missing outcome means the source was not asked for, which is not a failure. When one side
// failed, items from the other win and are marked partial, but a success without items gives way
// to the error, so the failure is not hidden behind an empty list. When both failed, the worker's
// error is reported.
CatalogOutcome native_catalog_combine(std::optional<CatalogOutcome> worker, std::optional<CatalogOutcome> factory) {
  if (!worker && !factory) return failure(Kind::no_source);
  if (!factory) return std::move(*worker);
  if (!worker) return std::move(*factory);
  if (*worker && *factory) return merged(std::move(**worker), **factory);
  if (*worker) {
    if (!(*worker)->items.empty()) return marked_partial(std::move(**worker));
    return std::move(*factory);
  }
  if (*factory && !(*factory)->items.empty()) return marked_partial(std::move(**factory));
  return std::move(*worker);
}

CatalogOutcome native_catalog_scan(const NativeCatalogScanJob& job) {
  auto outcomes = file_index_run(job);
  return native_catalog_combine(std::move(outcomes.worker), std::move(outcomes.factory));
}

// The result is a plain optional written by the supervisor thread. The flag is stored after it
// with release order, and the acquire load in finished() pairs with that.
struct NativeCatalogScan::Shared {
  std::optional<CatalogOutcome> result;
  std::atomic<bool> finished{false};
};

base::Result<NativeCatalogScan, CatalogError> NativeCatalogScan::start(NativeCatalogScanJob job) {
  auto cancel = job.cancel;
  auto shared = std::make_shared<Shared>();
  auto thread = platform::start_named_thread("preset-index-supervisor", [job = std::move(job), shared] {
    try {
      shared->result = native_catalog_scan(job);
    } catch (...) {
      // A throw becomes an outcome, so the flag is set on this path too and a polling caller is
      // not left waiting.
      shared->result = failure(Kind::scan_fault);
    }
    shared->finished.store(true, std::memory_order_release);
  });
  if (!thread) return std::unexpected(CatalogError{Kind::not_safe, {}});
  return NativeCatalogScan(std::move(cancel), std::move(shared), std::move(*thread));
}

// After join() the thread is no longer joinable and nothing happens here. Otherwise the flag goes
// up before the wait, so the scan is asked to stop.
NativeCatalogScan::~NativeCatalogScan() {
  if (thread_.joinable()) {
    cancel_->store(true);
    thread_.join();
  }
}

bool NativeCatalogScan::finished() const {
  return !thread_.joinable() || (shared_ && shared_->finished.load(std::memory_order_acquire));
}

// Blocks while the scan still runs. The result is moved out and the slot reset, so a second call
// gives not_safe.
CatalogOutcome NativeCatalogScan::join() {
  if (thread_.joinable()) thread_.join();
  if (!shared_ || !shared_->result) return failure(Kind::not_safe);
  auto result = std::move(*shared_->result);
  shared_->result.reset();
  return result;
}

}  // namespace brindlex::plugin_host::presets

#pragma once
// Native catalogue scans: the hosted plugin's own preset list, read by brindlex-preset-indexer in a
// contained worker process so that a plugin that crashes, hangs or floods its output while listing
// presets ends only that process, and the factory preset files, scanned beside it on a side thread.
// A scan runs on its own thread, "preset-index-supervisor", and ends with one merged catalogue or
// one failure for the user.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::uint64_t kCatalogWorkerStdoutBytes = 16777216;
inline constexpr std::uint64_t kCatalogWorkerStderrBytes = 4096;
inline constexpr std::chrono::seconds kCatalogWorkerTimeLimit{30};

// Why a scan gave no catalogue; text() is the user's text.
struct CatalogError {
  enum class Kind : std::uint8_t {
    helper_not_started,     // the indexer could not be started
    timed_out,              // it ran past 30 seconds
    worker_failed,          // it exited with a status other than 0, or crashed
    output_limit,           // it wrote more than its limits
    not_safe,               // cancelled, any other failure of the run, or no thread for the scan
    scan_fault,             // the scan's thread ended by a fault
    undecodable,            // its output is no catalogue: the decoder's text in `detail`
    refused,                // the catalogue fails its check: the check's text in `detail`
    no_source,              // neither the indexer nor factory sources
    file_indexing_stopped,  // the factory scan ended by a fault or could not start
    scan_stopped,           // the factory scan saw the cancel flag
  };
  Kind kind = Kind::not_safe;
  std::string detail;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

// A catalogue, or why none.
using CatalogOutcome = base::Result<NativePresetCatalog, CatalogError>;

// Runs the request's indexer program (`worker_program`) with the bundle, the plugin id and the
// private module when there is one, within
// 16 MiB of standard output, 4,096 bytes of standard error and 30 seconds; decodes its standard
// output after an exit status of 0 and checks the catalogue against the plugin id. The worker's
// standard error is never part of the result.
[[nodiscard]] CatalogOutcome native_catalog_worker_run(const CatalogWorkerRequest& request,
                                                       const std::atomic<bool>& cancel);
// The same run, with its parts named one by one.
[[nodiscard]] CatalogOutcome scan_native_catalog(const std::filesystem::path& indexer,
                                                 const std::filesystem::path& bundle, std::string_view native_plugin_id,
                                                 const std::optional<std::filesystem::path>& hosted_module,
                                                 const std::atomic<bool>& cancel);

// The factory file scan of the plugin's factory source chain: watches the cancel flag and ends with
// a catalogue or a failure. (Its progress lists go wherever the chain was told to send them.)
using FactoryFileScan = std::function<CatalogOutcome(const std::atomic<bool>& cancel)>;

struct NativeCatalogScanJob {
  std::optional<FactoryFileScan> factory_scan;  // when the plugin has factory sources
  std::optional<CatalogWorkerRequest> worker;   // when the plugin can list its own presets
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// Both outcomes of one scan: the factory scan on a side thread scoped to the call while the worker
// runs on the calling thread. A side thread that fails (or cannot start) gives file_indexing_stopped
// ("File indexing stopped.").
struct FileIndexOutcomes {
  std::optional<CatalogOutcome> worker;
  std::optional<CatalogOutcome> factory;
};
[[nodiscard]] FileIndexOutcomes file_index_run(const NativeCatalogScanJob& job);

// The combination of the two outcomes: no_source ("No usable preset source.") when there is neither; one alone
// unchanged; two catalogues merged (the worker's entries first, a factory entry whose id is already
// there skipped, at most 16,384 entries, partial when cut); a catalogue with entries beside a
// failure, marked partial; otherwise the worker's failure, or the factory's beside an empty worker
// catalogue.
[[nodiscard]] CatalogOutcome native_catalog_combine(std::optional<CatalogOutcome> worker,
                                                    std::optional<CatalogOutcome> factory);

// The supervisor's body: file_index_run, then native_catalog_combine.
[[nodiscard]] CatalogOutcome native_catalog_scan(const NativeCatalogScanJob& job);

// The scan on its thread "preset-index-supervisor". Dropping it sets the cancel flag and waits for
// the thread, whose worker is then killed within a few milliseconds.
class NativeCatalogScan {
 public:
  // not_safe when no thread can be made.
  static base::Result<NativeCatalogScan, CatalogError> start(NativeCatalogScanJob job);
  NativeCatalogScan(NativeCatalogScan&&) noexcept = default;
  NativeCatalogScan& operator=(NativeCatalogScan&&) noexcept = default;
  ~NativeCatalogScan();

  // Waits for the scan's result; once. A scan that ended by a fault gives scan_fault ("catalog
  // worker failed").
  [[nodiscard]] CatalogOutcome join();
  // Whether the thread has ended, so that join would not wait.
  [[nodiscard]] bool finished() const;

 private:
  struct Shared;
  NativeCatalogScan(std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<Shared> shared, std::jthread thread)
      : cancel_(std::move(cancel)), shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace brindlex::plugin_host::presets

/*
 * Runs each share worker process from a supervisor thread and relays lines of JSON both ways. The
 * handle's send fills a bounded queue; supervise writes the registration when its revision
 * changed, then at most one queued line per pass, while a second thread reads status lines into
 * the map that status looks up. Handle and threads meet in the Shared record, and the registration
 * has a lock of its own. Destroying the handle asks the supervisor to finish, and the supervisor
 * threads must be joined before the library's code goes away.
 */
#include "brindlex/plugin_core/share_worker.hpp"

#include <chrono>
#include <stop_token>
#include <thread>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/platform/helper_programs.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/platform/supervised_child.hpp"
#include "brindlex/platform/thread_set.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace std::chrono_literals;
// The pass period also bounds the command rate: one queued line per 25 ms pass is at most about 40
// lines a second.
constexpr auto kPass = 25ms;
constexpr auto kExitGrace = 12s;
constexpr auto kWriteLimit = 2000ms;
constexpr std::size_t kReadChunk = 8192;

bool is_share_id(std::string_view text) { return base::is_hex_text(text, 32); }

// The supervisors of this library, joined before it goes: a thread left running would run code
// that the host has unloaded.
platform::ThreadSet& supervisors() {
  static platform::ThreadSet instance;
  return instance;
}

// Made at the first worker start of the process; empty when no random id could be had.
const std::string& host_run() {
  // A failed id is kept too: the static is set once, so after an empty result share_worker_start
  // returns null for the rest of the process.
  static const std::string id = share_new_id().value_or("");
  return id;
}

// Reads the worker's status lines and stores each one that holds a state for an instance.
void read_statuses(const platform::Descriptor& output, const std::shared_ptr<ShareRegistration>& registration,
                   const std::shared_ptr<ShareWorkerHandle::Shared>& shared, const std::stop_token& stop) {
  // A read can end in the middle of a line, so the unfinished part waits here. The flag below says
  // that the head of an overlong line was thrown away and its tail is still to come.
  std::string pending;
  bool skipping = false;
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (!stop.stop_requested()) {
    // The 100 ms limit brings an idle reader back to the stop test; a timeout is the one error
    // that does not end the reading.
    auto count = platform::read_some(output, chunk, 100ms);
    if (!count) {
      if (count.error().kind == platform::PipeError::Kind::timed_out) continue;
      return;
    }
    if (*count == 0) return;  // the end of output; a last line without its line feed is dropped
    pending.append(reinterpret_cast<const char*>(chunk.data()), *count);
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      // Drops the tail of a line whose head was cleared below, and a line that came whole but too
      // long, its line feed counted. The exchange resets the flag at the first line feed, so of
      // "tail\ngood\n" only "tail" is lost.
      if (std::exchange(skipping, false) || line.size() > kShareStatusLineLimit) continue;
      auto report = share_parse_status_line(std::string_view(line).substr(0, line.size() - 1));
      if (!report) continue;
      // The one nesting of the sharing locks: the registration, then the status map.
      const std::lock_guard registered(registration->lock);
      // Storing may have to look through the registration to make room, so both locks are held for
      // it.
      const std::lock_guard statuses(shared->status_lock);
      share_status_store(shared->statuses, *registration, std::move(*report));
    }
    // What is left has no line feed yet. Clearing it here keeps the buffer within the limit plus
    // one chunk, however much the worker writes without ending a line.
    if (pending.size() > kShareStatusLineLimit) {
      pending.clear();
      skipping = true;
    }
  }
}

// The line feed ends the message, so the text itself must hold none. On false, which includes a
// write not done in 2 seconds, supervise ends the worker rather than go on after a line that may
// be half written.
bool write_line(const platform::Descriptor& input, std::string line) {
  line += '\n';
  return platform::write_all(input, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, kWriteLimit)
      .has_value();
}

void supervise(const std::stop_token& stop, const platform::HelperLocation& worker_place, const std::string& group,
               const std::shared_ptr<ShareRegistration>& registration,
               const std::shared_ptr<ShareWorkerHandle::Shared>& shared) {
  // A write to a worker that exited must fail here, not end the host.
  static_cast<void>(platform::block_broken_pipe_signal_in_thread());
  // Each return below goes through this, because the caller may already hold the handle, and send
  // reads the flag to refuse lines that nobody would write.
  const auto stopped = [&] { shared->stopped.store(true, std::memory_order_release); };
  auto input = platform::make_pipe();
  auto output = platform::make_pipe();
  // Signalled when the library goes: it cuts the pass and the worker's grace short.
  auto hurry = platform::WakeEvent::make();
  if (!input || !output || !hurry) return stopped();
  // Declared after the event so that the callback is removed before the event is destroyed. If the
  // stop came earlier, the callback runs right here.
  const std::stop_callback on_stop(stop, [&hurry] { hurry->signal(); });
  const std::vector<std::string> command = share_worker_command_line(worker_place, group);
  platform::ProgramLaunch launch;
  launch.program = command.front();
  launch.arguments.assign(command.begin() + 1, command.end());
  launch.descriptors.standard_input = platform::StandardStream::from(input->read);
  launch.descriptors.standard_output = platform::StandardStream::from(output->write);
  launch.descriptors.standard_error = platform::StandardStream::null_device();
  // Its end: the end of its input, 12 seconds to exit by itself, then it is terminated.
  platform::Supervision supervision;
  supervision.input = std::move(input->write);
  supervision.end.input_grace = kExitGrace;
  auto worker = platform::SupervisedChild::start(launch, std::move(supervision));
  // The worker has its own copies of these two ends. Keeping ours open would hide the worker's
  // exit: its output would never reach an end, and writes to its input would not fail.
  input->read = {};
  output->write = {};
  if (!worker) return stopped();

  // The reader uses this flag and the output pipe by reference, so both are declared before the
  // thread and outlive it.
  std::atomic<bool> reader_done{false};
  std::jthread reader([&reader_done, &output, registration, shared](std::stop_token reading) {
    read_statuses(output->read, registration, shared, reading);
    reader_done.store(true, std::memory_order_release);
  });

  // Empty at first, so the first pass writes the registration before any queued line, whatever its
  // revision.
  std::optional<std::uint64_t> written;
  while (!stop.stop_requested()) {
    std::optional<std::string> line;
    {
      const std::lock_guard lock(registration->lock);
      // The line is built under the lock but written after it, so a slow worker does not block
      // host calls that change the registration. Changes between two passes are merged: from
      // revision 4 to 7, one line with revision 7 goes out.
      if (written != registration->revision) {
        written = registration->revision;
        line = share_registration_line(*registration, group, host_run());
      }
    }
    if (line && !write_line(worker->input(), std::move(*line))) break;
    std::optional<std::string> queued;
    {
      const std::lock_guard lock(shared->queue_lock);
      if (!shared->queue.empty()) {
        queued = std::move(shared->queue.front());
        shared->queue.pop_front();
      }
    }
    // The handle's end counts only in a pass that found the queue empty: with three lines left,
    // three passes write them and the fourth leaves the loop.
    if (queued) {
      if (!write_line(worker->input(), std::move(*queued))) break;
    } else if (shared->senders_gone.load(std::memory_order_acquire)) {
      break;
    }
    // A failed query is not taken for an exit; only a reported exit status ends the loop.
    if (auto status = worker->exit_status(); status && status->has_value()) break;
    if (reader_done.load(std::memory_order_acquire)) break;
    // One pass per period; only the library's end cuts it short.
    (void)platform::wait_ready(hurry->descriptor(), platform::Interest::readable, kPass, nullptr);
  }

  (void)worker->end(&*hurry);
  // The reader usually ends with the worker's output; the request covers a pipe that something
  // else still holds open.
  reader.request_stop();
  reader.join();
  // Set after the join, so once the handle reads as stopped no further status is stored.
  stopped();
}

}  // namespace

// An id counts in either role, as the owner's key or as the instance bound to an owner. The caller
// holds the registration's lock.
bool share_instance_is_registered(const ShareRegistration& registration, std::string_view id) {
  if (registration.instances.count(std::string(id)) != 0) return true;
  for (const auto& [owner, binding] : registration.instances) {
    const json::Value* instance = binding.find("instance");
    if (instance != nullptr && instance->if_string() != nullptr && *instance->if_string() == id) return true;
  }
  return false;
}

// Opened but unbound instances appear in "owners" alone: with A unbound and B bound, "owners"
// names both and "tracks" holds B's binding. The caller holds the registration's lock.
std::string share_registration_line(const ShareRegistration& registration, std::string_view group,
                                    std::string_view host) {
  json::Value owners = json::Value::array();
  json::Value tracks = json::Value::array();
  for (const auto& [owner, binding] : registration.instances) {
    owners.push_back(owner);
    if (binding.is_null()) continue;
    // A copy, so the stored binding stays without "owner" and still compares equal when the same
    // binding is stored again.
    json::Value track = binding;
    track.set("owner", owner);
    tracks.push_back(std::move(track));
  }
  json::Value line = json::Value::object();
  line.set("group", group);
  line.set("hostRun", host);
  line.set("owners", std::move(owners));
  line.set("project", registration.project.value_or(json::Value()));
  line.set("revision", registration.revision);
  line.set("tracks", std::move(tracks));
  line.set("type", "registration");
  line.set("version", 1);
  return json::value_to_json(line);
}

// The 36 characters of a UUID become 32 hex digits, the form is_share_id accepts.
std::optional<std::string> share_new_id() {
  auto uuid = base::Uuid::random_v4();
  if (!uuid) return std::nullopt;
  std::string text = uuid->to_string();
  std::erase(text, '-');
  return text;
}

std::optional<std::string> share_worker_missing(const platform::EnvironmentLookup& lookup) {
  platform::HelperPlaces places;
  places.environment = lookup;
  auto found = platform::find_helper_program(platform::HelperProgram::share_worker, places);
  if (found) return std::nullopt;
  if (found.error().kind == platform::HelperLookupError::Kind::no_place) {
    return "The share worker cannot be found: " + found.error().reason + ".";
  }
  const auto& missing = found.error().looked_for;
  std::string text = "The share worker is not installed: Brindlex looked for ";
  for (std::size_t index = 0; index < missing.size(); ++index) {
    // Three places read "a, b and c", two read "a and b".
    if (index > 0) text += index + 1 == missing.size() ? " and " : ", ";
    text += missing[index].string();
  }
  return text + ".";
}

std::vector<std::string> share_worker_command_line(const platform::HelperLocation& worker, std::string_view group) {
  std::vector<std::string> line{worker.program.string()};
  for (const auto& file : worker.files) line.push_back(file.string());
  line.emplace_back(group);
  line.push_back(std::to_string(platform::current_process_id()));
  line.emplace_back("--coordinator");
  return line;
}

// A handle does not prove that the program runs: the process is started on the supervisor thread,
// and a failure there shows only through stopped().
std::shared_ptr<ShareWorkerHandle> share_worker_start(std::string group, std::shared_ptr<ShareRegistration> registration) {
  // Where the install puts it; whether it is there shows when it is started.
  auto worker = platform::helper_program_place(platform::HelperProgram::share_worker);
  if (!worker || host_run().empty()) return nullptr;
  // The thread shares this record, not the handle itself; otherwise the handle's destructor, which
  // tells the thread to finish, could never run.
  auto shared = std::make_shared<ShareWorkerHandle::Shared>();
  const auto started = supervisors().start(
      "brindlex-share",
      [worker = *worker, group = std::move(group), registration = std::move(registration), shared](std::stop_token stop) {
        supervise(stop, worker, group, registration, shared);
      });
  if (!started) return nullptr;
  return std::make_shared<ShareWorkerHandle>(std::move(shared));
}

// True means queued, not delivered. A full queue refuses the new line and keeps the older ones.
bool ShareWorkerHandle::send(std::string line) {
  if (stopped()) return false;
  const std::lock_guard lock(shared_->queue_lock);
  if (shared_->queue.size() >= kShareCommandQueue) return false;
  shared_->queue.push_back(std::move(line));
  return true;
}

std::optional<std::string> ShareWorkerHandle::status(std::string_view instance) const {
  const std::lock_guard lock(shared_->status_lock);
  const auto found = shared_->statuses.find(std::string(instance));
  if (found == shared_->statuses.end()) return std::nullopt;
  return found->second;
}

// Only raises the flag and does not wait, so freeing the last reference does not block on the
// worker's exit.
ShareWorkerHandle::~ShareWorkerHandle() { shared_->senders_gone.store(true, std::memory_order_release); }

std::optional<ShareStatusReport> share_parse_status_line(std::string_view line) {
  auto parsed = json::parse_value(line);
  if (!parsed || parsed->if_object() == nullptr) return std::nullopt;
  const json::Value* instance = parsed->find("instance");
  const json::Value* state = parsed->find("state");
  if (instance == nullptr || instance->if_string() == nullptr || !is_share_id(*instance->if_string()) ||
      state == nullptr || state->if_object() == nullptr) {
    return std::nullopt;
  }
  return ShareStatusReport{*instance->if_string(), json::value_to_json(*state)};
}

// A known instance is replaced even when the map is full. For a new one, a full map first drops
// entries no longer registered, and if that frees nothing the report is dropped. The caller holds
// both sharing locks.
void share_status_store(std::map<std::string, std::string>& statuses, const ShareRegistration& registration,
                        ShareStatusReport report) {
  if (auto found = statuses.find(report.instance); found != statuses.end()) {
    found->second = std::move(report.state);
    return;
  }
  if (statuses.size() >= kShareStatusEntries) {
    std::erase_if(statuses, [&](const auto& entry) { return !share_instance_is_registered(registration, entry.first); });
  }
  if (statuses.size() < kShareStatusEntries) statuses.emplace(std::move(report.instance), std::move(report.state));
}

void share_supervisors_join_all() { supervisors().join_all(); }

std::size_t share_supervisors_running() { return supervisors().running(); }

}  // namespace brindlex::plugin_core

/*
 * Runs a native host as a child process and connects it to the rest of the program. HostOwner
 * holds the shared audio mapping, a bounded command queue and the latest replies, with one lock
 * over the queue and replies; callers queue commands or wait there. HostSupervisor works on its
 * own thread: it checks the program, launches it, then makes short passes that watch the process,
 * take a reply, send a command and test time limits. Replies return through take_reply, which
 * wakes the waiting callers. A failure or a close ends the host.
 */
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/native_process/host_owner.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "brindlex/json/value.hpp"
#include "brindlex/platform/helper_programs.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;

// Reads a whole number whether it is stored as unsigned or signed. An unsigned value above
// INT64_MAX gives nothing instead of turning negative.
std::optional<std::int64_t> integer_member(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  if (member == nullptr) return std::nullopt;
  if (const auto* value = member->if_unsigned(); value != nullptr && *value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*value);
  }
  if (const auto* value = member->if_signed()) return *value;
  return std::nullopt;
}

bool is_input_or_event(std::string_view action) { return action == "input" || action == "event"; }
// An input without a phase compares unequal to 2, so it is never merged as a move.
bool is_pointer_move(const json::Value& command) {
  return command_action(command) == "input" && integer_member(command, "phase") == 2;
}

}  // namespace

std::string stopped_responding_text(std::string_view what) {
  return "This instrument stopped responding during " + std::string(what) +
         "; its last operation has an unknown outcome.";
}

std::string NativeHostError::text() const {
  switch (kind) {
    case Kind::runtime_unavailable: return std::string(kRuntimeUnavailable);
    case Kind::host_not_installed: {
      const std::string by = variable ? " (named by " + *variable + ")" : std::string();
      return std::string(kHostNotInstalled) + " Brindlex looked for it at " + platform::path_text(looked_at) + by + ".";
    }
    case Kind::mapping_not_allocated: return std::string(kMappingNotAllocated);
    case Kind::mapping_not_opened: return std::string(kMappingNotOpened);
    // The text of the layer that failed is passed on unchanged.
    case Kind::system: return detail;
    case Kind::no_temporary_folder: return "no temporary folder: " + detail;
    case Kind::capability_line_late: return "the capability line did not come in time";
    case Kind::no_capability_line: return "no capability line";
    case Kind::capability_line_no_object: return "the capability line is no object";
    case Kind::other_build: return "the host is of another build";
    case Kind::other_protocol: return "the host speaks another protocol";
  }
  // Reached only for a kind that has no case above.
  return detail;
}

namespace {

using Kind = NativeHostError::Kind;

NativeHostError failure(Kind kind, std::string detail = {}) {
  NativeHostError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

NativeHostError system_error(std::string text) { return failure(Kind::system, std::move(text)); }

platform::HelperPlaces places_of(const platform::EnvironmentLookup& lookup) {
  platform::HelperPlaces places;
  places.environment = lookup;
  return places;
}

}  // namespace

base::Result<std::filesystem::path, NativeHostError> native_host_executable(
    const platform::EnvironmentLookup& lookup) {
  auto place = platform::helper_program_place(platform::HelperProgram::native_host, places_of(lookup));
  // Whatever the lookup's reason, the caller sees runtime_unavailable.
  if (!place) return std::unexpected(failure(Kind::runtime_unavailable));
  return place->program;
}

// Keeps two failures apart: there was no place to look in, or the program was not found where it
// was looked for. The second carries the path and, if there is one, the variable that named it,
// for text() to show.
base::Result<std::filesystem::path, NativeHostError> installed_native_host(const platform::EnvironmentLookup& lookup) {
  auto found = platform::find_helper_program(platform::HelperProgram::native_host, places_of(lookup));
  if (found) return found->program;
  if (found.error().kind == platform::HelperLookupError::Kind::no_place) {
    return std::unexpected(failure(Kind::runtime_unavailable));
  }
  NativeHostError missing = failure(Kind::host_not_installed);
  // Only the first place is reported. front() relies on the list holding at least one entry for
  // each kind other than no_place.
  missing.looked_at = found.error().looked_for.front();
  if (found.error().variable) missing.variable = std::string(*found.error().variable);
  return std::unexpected(std::move(missing));
}

// Runs the program once with --capabilities and compares its one-line answer with this build,
// before any host gets the shared mapping. The fingerprint is compared first, so a host of another
// build is reported as such even if its protocol numbers differ too.
base::Result<void, NativeHostError> check_host_capabilities(const std::filesystem::path& executable,
                                                            std::chrono::milliseconds limit,
                                                            const platform::WakeEvent* cancel) {
  auto out = platform::make_pipe();
  if (!out) return std::unexpected(system_error(out.error().text()));
  platform::ProgramLaunch launch;
  launch.program = executable;
  launch.arguments = {"--capabilities"};
  launch.descriptors.standard_output = platform::StandardStream::from(out->write);
  platform::Supervision supervision;
  supervision.end.terminate_grace = 200ms;
  auto process = platform::SupervisedChild::start(launch, std::move(supervision));
  if (!process) return std::unexpected(system_error(process.error().text()));
  // This process's copy of the write end has to go. While it stayed open the pipe would not end
  // when the child exits, and a child that prints nothing would cost the whole time limit.
  out->write = platform::Descriptor();

  // One line, read until its line feed, the end of the pipe or the time limit.
  auto read = platform::read_line(out->read, 4096, limit, cancel);
  if (!read) {
    // Only a timeout has a kind of its own; other read errors are passed on by their text.
    if (read.error().kind == platform::PipeError::Kind::timed_out) return std::unexpected(failure(Kind::capability_line_late));
    return std::unexpected(system_error(read.error().text()));
  }
  const std::string line = std::move(*read);
  (void)process->end();
  const auto end = line.find('\n');
  // Without a line feed the pipe ended in the middle of a line, so the text is not parsed even if
  // it would read as an object.
  if (end == std::string::npos) return std::unexpected(failure(Kind::no_capability_line));
  auto parsed = json::parse_value(std::string_view(line).substr(0, end));
  if (!parsed || parsed->if_object() == nullptr) {
    return std::unexpected(failure(Kind::capability_line_no_object));
  }
  if (text_member(*parsed, "fingerprint") != build_fingerprint()) {
    return std::unexpected(failure(Kind::other_build));
  }
  // A missing member gives an empty optional, which equals no number, so it is refused like a
  // wrong one.
  if (integer_member(*parsed, "native_process_abi") != kAbiGeneration ||
      integer_member(*parsed, "audio_mapping_bytes") != static_cast<std::int64_t>(kMappingBytes)) {
    return std::unexpected(failure(Kind::other_protocol));
  }
  return {};
}

// ---- the owner record ---------------------------------------------------------------------------

HostOwner::HostOwner(platform::SharedMemory memory, NativeAudioMapping mapping,
                     std::shared_ptr<const base::MonotonicClock> clock)
    : memory_(std::move(memory)), mapping_(mapping), clock_(std::move(clock)) {
  // Either event may fail to be made and the owner is still usable: each signal tests the optional
  // first, and a pass reads closed_ itself.
  if (auto made = platform::WakeEvent::make()) hurry_.emplace(std::move(*made));
  if (auto made = platform::WakeEvent::make()) closed_wake_.emplace(std::move(*made));
}

HostOwner::~HostOwner() = default;

base::Result<std::shared_ptr<HostOwner>, NativeHostError> HostOwner::create(
    std::shared_ptr<const base::MonotonicClock> clock) {
  auto memory = platform::SharedMemory::create("brindlex-native-audio", kMappingBytes);
  // Memory that was created but could not be mapped is reported as not opened, other failures as
  // not allocated.
  if (!memory) {
    return std::unexpected(failure(memory.error().kind == platform::SharedMemoryError::Kind::map
                                       ? Kind::mapping_not_opened
                                       : Kind::mapping_not_allocated));
  }
  auto mapping = NativeAudioMapping::over(memory->bytes());
  if (!mapping) return std::unexpected(failure(Kind::mapping_not_opened));
  // Done before the owner exists, hence before a host can be given the descriptor.
  mapping->initialise();
  // The mapping is a view over the memory's bytes, so the owner keeps both together, and moving
  // the memory must leave those bytes where they are.
  return std::shared_ptr<HostOwner>(new HostOwner(std::move(*memory), *mapping, std::move(clock)));
}

// Adds a command or folds it into what is waiting; false means that it was dropped. Request
// numbers are drawn under the lock in queue order, so a later command has the higher number. Input
// and event commands also carry the input epoch at which they were queued.
bool HostOwner::queue_command(json::Value command) {
  const std::lock_guard guard(lock_);
  if (closed_) return false;
  const std::string action(command_action(command));
  if (is_input_or_event(action)) {
    const bool release = action == "input" && integer_member(command, "phase") == 0;
    // A release, or input that meets a full queue, is not queued. It moves the epoch and removes
    // the waiting input, while other commands keep their places. A release returns true because
    // the epoch carries its effect; other input returns false because it is lost.
    if (release || queue_.size() >= kMaxQueuedCommands) {
      // The host releases what it holds when it sees the epoch move; queued input is stale then.
      mapping_.step_input_epoch();
      std::erase_if(queue_, [](const json::Value& queued) { return is_input_or_event(command_action(queued)); });
      return release;
    }
    set_input_epoch(command, static_cast<std::int64_t>(mapping_.input_epoch()));
  }
  if (!queue_.empty()) {
    json::Value& last = queue_.back();
    // Only the last entry may be replaced; merging with an earlier one would carry a command past
    // those queued in between. Ten moves in a row leave one, the newest, while move, event, move
    // stays three entries.
    if ((action == "focus" && command_action(last) == "focus") || (is_pointer_move(command) && is_pointer_move(last))) {
      set_request(command, ++request_counter_);
      last = std::move(command);
      return true;
    }
  }
  // Tested after the merge, because a replacement needs no room: a full queue that ends in a focus
  // command still takes another one.
  if (queue_.size() >= kMaxQueuedCommands) return false;
  set_request(command, ++request_counter_);
  queue_.push_back(std::move(command));
  return true;
}

// Queues a capture and waits for its reply. The outcome separates a capture that was not queued,
// one queued but not answered within the limit, and one that was answered.
HostOwner::CaptureOutcome HostOwner::capture(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  CaptureOutcome outcome;
  if (closed_ || queue_.size() >= kMaxQueuedCommands || !error_text_.empty()) return outcome;
  const std::int64_t request = ++request_counter_;
  json::Value command = capture_command();
  set_request(command, request);
  queue_.push_back(std::move(command));
  outcome.queued = true;
  // The lock is released during the wait, so the supervisor can fetch the command and file the
  // reply. Only the reply with this number counts; a late one for an earlier capture does not end
  // the wait.
  changed_.wait_for(guard, limit, [&] { return captured_request_ == request || !error_text_.empty(); });
  if (captured_request_ == request && latest_capture_) outcome.captured = *latest_capture_;
  // Filled in without a capture too, so the caller can tell what the host last reported.
  outcome.stage = stage_text_;
  return outcome;
}

// Sends one question and waits for its answer. question_request_ is the number awaited and 0 means
// none, so a second question is refused at once while one is open.
std::optional<json::Value> HostOwner::ask(json::Value question, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  const auto unavailable = [&] { return closed_ || host_gone_ || !error_text_.empty(); };
  if (unavailable() || question_request_ != 0 || queue_.size() >= kMaxQueuedCommands) return std::nullopt;
  const std::int64_t request = ++request_counter_;
  set_request(question, request);
  queue_.push_back(std::move(question));
  question_request_ = request;
  question_answer_.reset();
  // take_reply sets the number back to 0 when the matching answer arrives; that change marks
  // success.
  changed_.wait_for(guard, limit, [&] { return question_request_ != request || unavailable(); });
  // After a timeout the number stays set, because the host may still answer. New questions are
  // refused until that late answer clears it, and the next ask then drops the answer before
  // waiting.
  if (question_request_ == request) return std::nullopt;
  return std::exchange(question_answer_, std::nullopt);
}

std::optional<std::string> HostOwner::parameter_text(std::uint32_t id, double normalized,
                                                     std::chrono::milliseconds limit) {
  auto answer = ask(parameter_text_command(id, normalized), limit);
  if (!answer) return std::nullopt;
  auto text = read_reply<ParameterTextMessage>(*answer).text;
  // An empty text counts as no answer.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<double> HostOwner::parameter_value(std::uint32_t id, std::string_view text, std::chrono::milliseconds limit) {
  auto answer = ask(parameter_value_command(id, text), limit);
  if (!answer) return std::nullopt;
  const auto value = read_reply<ParameterValueMessage>(*answer).value;
  // NaN has to be refused before the clamp: it compares false with both bounds and would come back
  // unchanged. Finite values are pulled into range, so 1.25 gives 1.0.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::clamp(*value, 0.0, 1.0);
}

// Stops processing, marks the mapping as failed, then stores the text and wakes the callers in
// capture and ask. The message must not be empty, since those callers recognise a failure by a
// non-empty error_text_.
void HostOwner::fail(std::string_view message) {
  mapping_.set_processing_enabled(false);
  mapping_.set_host_state(HostState::failed);
  {
    const std::lock_guard guard(lock_);
    error_text_ = std::string(message);
  }
  changed_.notify_all();
}

// Hands out the latest metadata once. A newer reply replaces one that was not yet fetched.
std::optional<json::Value> HostOwner::take_metadata() {
  const std::lock_guard guard(lock_);
  return std::exchange(latest_metadata_, std::nullopt);
}

// Reads and clears under one lock, so a report that arrives around the call is not lost. Several
// reports before a call count as one.
bool HostOwner::take_project_dirty() {
  const std::lock_guard guard(lock_);
  return std::exchange(project_dirty_, false);
}

std::string HostOwner::error_text() const {
  const std::lock_guard guard(lock_);
  return error_text_;
}
std::string HostOwner::stage_text() const {
  const std::lock_guard guard(lock_);
  return stage_text_;
}
std::string HostOwner::health_text() const {
  const std::lock_guard guard(lock_);
  return health_text_;
}
std::size_t HostOwner::queued() const {
  const std::lock_guard guard(lock_);
  return queue_.size();
}
bool HostOwner::closed() const {
  const std::lock_guard guard(lock_);
  return closed_;
}

// Does not wait for the host to end. closed_ is set before the wake is signalled, so the
// supervisor finds it set when it wakes.
void HostOwner::close() {
  {
    const std::lock_guard guard(lock_);
    closed_ = true;
  }
  mapping_.set_processing_enabled(false);
  changed_.notify_all();
  if (closed_wake_) closed_wake_->signal();
}

// Waits up to the limit twice, first for a gentle end and then for a hurried one, so it may take
// about twice the limit and may return with the host still there. Before a host has started
// host_id_ is 0 and this returns at once; the supervisor sees closed_ and ends what it started
// meanwhile.
void HostOwner::close_and_end_host(std::chrono::milliseconds limit) {
  mapping_.set_processing_enabled(false);
  std::unique_lock guard(lock_);
  closed_ = true;
  changed_.notify_all();
  if (closed_wake_) closed_wake_->signal();
  // The supervisor's next pass ends the host the gentle way: it can then take its display down.
  if (changed_.wait_for(guard, limit, [&] { return host_id_ == 0; })) return;
  // Its end sequence is told to end it at once.
  if (hurry_) hurry_->signal();
  changed_.wait_for(guard, limit, [&] { return host_id_ == 0; });
}

platform::ProcessId HostOwner::host_process_id() const {
  const std::lock_guard guard(lock_);
  return host_id_;
}

void HostOwner::host_started(platform::ProcessId id) {
  const std::lock_guard guard(lock_);
  host_id_ = id;
}

// The id of 0 releases close_and_end_host, and host_gone_ makes ask give up. host_gone_ is not
// cleared afterwards.
void HostOwner::host_ended() {
  {
    const std::lock_guard guard(lock_);
    host_id_ = 0;
    host_gone_ = true;
  }
  changed_.notify_all();
}

// Oldest first. The command leaves the queue here, before it is sent, so its place is free again
// and it can no longer be merged or removed.
std::optional<json::Value> HostOwner::next_command() {
  const std::lock_guard guard(lock_);
  if (queue_.empty()) return std::nullopt;
  json::Value command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

// Files a reply by its type. Only captures, answers and failures wake the waiting callers;
// metadata, stage, health and the dirty mark lie ready until they are fetched.
void HostOwner::take_reply(json::Value reply) {
  bool wake = false;
  {
    const std::lock_guard guard(lock_);
    switch (reply_type(reply)) {
      case ReplyType::metadata:
        latest_metadata_ = std::move(reply);
        break;
      case ReplyType::stage:
        // The kept text is limited to 80 here and to 512 for the health text. A reply without a
        // name clears the stage.
        stage_text_ = std::string(base::first_characters(read_reply<StageMessage>(reply).name.value_or(""), 80));
        break;
      case ReplyType::image_health:
        health_text_ =
            std::string(base::first_characters(read_reply<ImageHealthMessage>(reply).error.value_or(""), 512));
        break;
      case ReplyType::project_dirty:
        project_dirty_ = true;
        break;
      case ReplyType::captured:
        // The number is read before the reply is moved away. A reply without one is filed under 0.
        captured_request_ = request_of(reply).value_or(0);
        latest_capture_ = std::move(reply);
        wake = true;
        break;
      case ReplyType::parameter_text:
      case ReplyType::parameter_value:
        // An answer that came too late for its asker is dropped; the next question may go out.
        if (question_request_ != 0 && request_of(reply) == question_request_) {
          question_answer_ = std::move(reply);
          question_request_ = 0;
          wake = true;
        }
        break;
      case ReplyType::failed:
        // While this text is non-empty, capture and ask refuse new work.
        error_text_ = read_reply<FailedMessage>(reply).message.value_or(std::string());
        mapping_.set_host_state(HostState::failed);
        wake = true;
        break;
      // No caller waits for these; the supervisor has already matched them with the outstanding
      // command.
      case ReplyType::reply:
      case ReplyType::other:
        break;
    }
  }
  if (wake) changed_.notify_all();
}

// ---- the supervisor -----------------------------------------------------------------------------

HostSupervisor::HostSupervisor(std::shared_ptr<HostOwner> owner, HostLink link)
    : owner_(std::move(owner)), link_(std::move(link)) {
  // The id is known before the first pass, so close_and_end_host has something to wait for.
  if (link_.host) owner_->host_started(link_.host->id());
}

HostSupervisor::~HostSupervisor() { end_host(); }

// Makes one pipe for each direction, a temporary folder and the environment, then starts the host.
// The returned link holds the child, which has taken the write end for commands, and the read end
// for replies.
base::Result<HostLink, NativeHostError> HostSupervisor::launch(const HostOwner& owner,
                                                               const std::filesystem::path& executable,
                                                               const platform::EndSequence& end) {
  platform::PipeOptions options;
  options.capacity = 65'536;
  auto commands = platform::make_pipe(options);
  if (!commands) return std::unexpected(system_error(commands.error().text()));
  auto replies = platform::make_pipe(options);
  if (!replies) return std::unexpected(system_error(replies.error().text()));
  // The adapter's ends never wait: the supervisor must keep watching the host between writes.
  if (auto set = platform::set_non_blocking(commands->write, true); !set) {
    return std::unexpected(system_error(set.error().text()));
  }
  if (auto set = platform::set_non_blocking(replies->read, true); !set) {
    return std::unexpected(system_error(set.error().text()));
  }
  auto self = platform::open_current_process();
  if (!self) return std::unexpected(system_error(self.error().text()));
  // Whatever the host leaves in its temporary folder (a killed host leaves its display's folder
  // and cookie) goes with this one, given to it.
  std::error_code no_temporary;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(no_temporary);
  if (no_temporary) {
    return std::unexpected(failure(Kind::no_temporary_folder, no_temporary.message()));
  }
  auto scratch = platform::create_unique_private_folder(temporary, "brindlex-native-host-");
  if (!scratch) return std::unexpected(system_error(scratch.error().text()));

  platform::ProgramLaunch launch;
  launch.program = executable;
  // These are the descriptor numbers assigned in descriptors.passed below; change the two
  // together.
  launch.arguments = {"--owned-native", "3", "4", "5", "6"};
  launch.environment.emplace();
  // The present TMPDIR is left out of the copy, so the host finds just one, the folder made above.
  for (const auto& [name, value] : platform::process_environment_entries()) {
    if (name != "TMPDIR") launch.environment->push_back(name + "=" + value);
  }
  launch.environment->push_back("TMPDIR=" + scratch->string());
  // Exactly these four reach the host; every other descriptor of this process stays behind.
  launch.descriptors.passed = {{commands->read.get(), 3},
                               {replies->write.get(), 4},
                               {owner.memory().descriptor().get(), 5},
                               {self->get(), 6}};
  platform::Supervision supervision;
  supervision.input = std::move(commands->write);
  supervision.given = {std::move(*scratch)};
  supervision.end = end;
  // descriptors.passed holds bare numbers, so both pipes, the shared memory and the process handle
  // must stay open until the start has returned.
  auto host = platform::SupervisedChild::start(launch, std::move(supervision));
  if (!host) return std::unexpected(system_error(host.error().text()));
  HostLink link;
  link.host.emplace(std::move(*host));
  link.replies = std::move(replies->read);
  // The host's ends of both pipes are still held by the locals here and go when this returns.
  // After that the host's death closes the reply pipe, which pass relies on to notice it.
  return link;
}

// Takes effect once: ended_ is set first, so a later call, such as the destructor's after a failed
// pass, does nothing. The owner is told only after the end sequence has returned, so
// close_and_end_host does not finish before it.
void HostSupervisor::end_host() {
  if (ended_) return;
  ended_ = true;
  owner_->mapping().set_processing_enabled(false);
  // Asked to terminate as its commands end; one that is dead or stuck is not waited for beyond
  // the grace, nor at all once the owner hurries it.
  if (link_.host) (void)link_.host->end(owner_->hurry_ ? &*owner_->hurry_ : nullptr);
  owner_->host_ended();
  link_.host.reset();
  link_.replies = platform::Descriptor();
}

// One round of work; false means that the host has been ended and no more passes are needed.
// Replies are read before commands are sent, so a command answered in this pass makes way for the
// next one at once. A pass takes at most one reply and one new command.
bool HostSupervisor::pass(base::MonotonicInstant now) {
  if (ended_) return false;
  if (owner_->closed()) {
    end_host();
    return false;
  }
  // The reason is stored before the host is ended, so a caller woken by the end already finds the
  // text.
  const auto failed = [&](std::string_view text) {
    owner_->fail(text);
    end_host();
    return false;
  };
  // A status that cannot be read counts as an exit.
  const auto host_exited = [&] {
    auto status = link_.host->exit_status();
    return !status || status->has_value();
  };
  if (link_.host && host_exited()) return failed(kHostExited);

  const HostState state = owner_->mapping().host_state();
  // The time counts from the pass that first saw the state, and each change starts it again. Only
  // busy has a limit.
  if (state != last_state_) {
    last_state_ = state;
    state_since_ = now;
  } else if (state == HostState::busy && now - state_since_ > kBusyLimit) {
    return failed(kPresetStalled);
  }

  auto reply = receiver_.read(link_.replies);
  if (!reply) {
    // A host that died closes its pipe as it goes: say that it exited, not that it misspoke. Its
    // exit is told a little after its pipe closes, and on a loaded machine that little can be long.
    if (reply.error().kind == PipeProtocolError::Kind::closed && link_.host) {
      // The poll returns as soon as the host exits, so the full second is spent only on one that
      // lives on. Its result is ignored because the exit status is asked again right after.
      platform::PollEntry entry{&link_.host->exit_descriptor()};
      (void)platform::poll(std::span(&entry, 1), std::chrono::milliseconds(1000));
      if (host_exited()) return failed(kHostExited);
    }
    return failed(kProtocolDisconnected);
  }
  if (*reply) {
    // Goes before take_reply, which moves the reply away.
    outstanding_.complete(**reply);
    owner_->take_reply(std::move(**reply));
  }

  // A command goes out over as many passes as the pipe needs; it is outstanding from its first byte.
  if (!outstanding_.in_flight() && sender_.idle()) {
    // The next command leaves the queue only when the last one is answered and fully written.
    // Until then it stays where input can still be merged or removed.
    if (auto command = owner_->next_command()) {
      const std::optional<std::int64_t> request = request_of(*command);
      // Copied, because the action is kept with the outstanding request after the command itself
      // is gone.
      std::string action(command_action(*command));
      if (!request || !sender_.queue(*command)) return failed(kDeliveryFailed);
      outstanding_.sent(*request, std::move(action), now);
    }
  }
  if (!sender_.idle()) {
    if (!link_.host) return failed(kDeliveryFailed);
    auto written = sender_.pump(link_.host->input());
    if (!written) return failed(kDeliveryFailed);
  }

  // Tested after the read, so a reply taken in this pass counts even if the limit has just run
  // out. For a load, the stage the host last reported is named instead of the action.
  if (outstanding_.overdue(now, kCommandLimit)) {
    const std::string what = outstanding_.action() == "load" ? owner_->stage_text() : outstanding_.action();
    return failed(stopped_responding_text(what));
  }
  return true;
}

// The whole life of the supervisor's thread: check the program, launch it, then make passes until
// the host has ended. The shared pointer keeps the owner alive for all of it.
void HostSupervisor::run(std::shared_ptr<HostOwner> owner, std::filesystem::path executable) {
  // A host that went away must give this thread an error to read, not a signal that ends the DAW.
  (void)platform::block_broken_pipe_signal_in_thread();
  // An adapter gone while the program is asked what it is leaves no host to start.
  auto checked =
      check_host_capabilities(executable, std::chrono::seconds(10), owner->closed_wake_ ? &*owner->closed_wake_ : nullptr);
  // Tested before the result of the check, so a check cut short by closing is not reported as a
  // failed start.
  if (owner->closed()) return;
  base::Result<HostLink, NativeHostError> link =
      checked ? launch(*owner, executable) : base::Result<HostLink, NativeHostError>(std::unexpected(checked.error()));
  // A failed check and a failed launch give the same text; the kind of error is not passed on.
  if (!link) {
    owner->fail(kHostNotStarted);
    return;
  }
  // From here on each way out runs the destructor, which ends the host.
  HostSupervisor supervisor(owner, std::move(*link));
  if (owner->closed()) return;  // the destructor ends the host that started meanwhile
  // A pass every 2 ms; the owner's close ends the pause at once.
  while (supervisor.pass(owner->clock().now())) (void)platform::wait_for_wake(owner->closed_wake_, kPass);
}

// False means only that the thread could not be started. A failed check or launch comes later,
// through the owner's error text.
bool start_host_supervisor(std::shared_ptr<HostOwner> owner, std::filesystem::path executable) {
  auto thread = platform::start_named_thread(
      "native-host-supervisor", [owner = std::move(owner), executable = std::move(executable)]() mutable {
        HostSupervisor::run(std::move(owner), std::move(executable));
      });
  if (!thread) return false;
  // Nobody joins this thread; it ends by itself after a close or a failure.
  thread->detach();
  return true;
}

}  // namespace brindlex::plugin_host::native_process

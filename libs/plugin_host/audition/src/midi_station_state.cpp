/*
 * Keeps the state of a MIDI station and answers requests about its participant, replay, composed
 * patterns and recording. midi_station_handle_request changes a plain MidiStationState at a given
 * time, and MidiStation wraps it with a mutex and a clock. Requests leave their wishes in that
 * state. The synth's side collects them by polling sync_replay, take_pattern and
 * take_record_command, and brings back results through calls such as report_playback and
 * deliver_recording. No timer runs here: an overdue lease or recording ends when a later call
 * looks at it. Leases and recordings draw their numbers from one counter, which ties late reports
 * to the right one.
 */
#include "brindlex/plugin_host/audition/midi_station_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlex/base/text.hpp"
#include "brindlex/base/overloaded.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using plugin_bridge::AuditionResponse;
using plugin_bridge::MidiPattern;
using State = MidiStationState;
using namespace std::chrono_literals;

constexpr auto kLeaseLength = std::chrono::milliseconds(kStationLeaseMilliseconds);
constexpr auto kRecordingLength = 5s;
constexpr auto kFinishingLength = 8s;
constexpr auto kMusicWindow = 2s;
constexpr auto kTransportFresh = 2s;
constexpr auto kMusicSampleFresh = 700ms;
constexpr std::uint32_t kReportMaxAge = 2000;
// Serves both as the cap for millisecond counts and as the last generation number that can be
// handed out.
constexpr std::uint32_t kExhausted = std::numeric_limits<std::uint32_t>::max();

constexpr char kAnotherRequest[] = "Another private audition request is active. End it before requesting another.";
constexpr char kStopBeforeReplay[] = "Stop the MIDI station before capture/replay.";
constexpr char kReplayPending[] = "A replay command is pending; retry after the next audio block.";
constexpr char kRecordingActive[] = "A MIDI station is recording; finish it first.";
constexpr char kLeaseEnded[] = "MIDI playback lease ended; press Play again.";
constexpr char kPlaybackEnded[] = "Playback has ended.";
constexpr char kAnotherOwner[] = "Another MIDI station owns playback on this synth.";
constexpr char kMonitorUnavailable[] = "Host monitor unavailable.";
constexpr char kPatternOnlyNeedsOff[] = "Pattern-only needs Hear this synth: Off.";
constexpr char kStopBeforePattern[] = "Stop MIDI capture/replay before playing a composed pattern.";
constexpr char kInvalidPattern[] = "Invalid MIDI pattern";
constexpr char kPatternGenerationExhausted[] = "MIDI generation exhausted; reconnect synth.";
constexpr char kInvalidEdit[] = "Invalid playback edit.";
constexpr char kInvalidPatternAction[] = "Invalid MIDI pattern action";
constexpr char kStopBeforeRecording[] = "Stop MIDI playback/capture before recording incoming MIDI.";
constexpr char kRecordGenerationExhausted[] = "MIDI generation exhausted.";
constexpr char kRecordingEnded[] = "Recording ended; start a new recording.";
constexpr char kAnotherRecorder[] = "Another MIDI station is recording this synth.";

// The deadline itself already counts as passed.
bool passed(StationTime deadline, StationTime now) { return now >= deadline; }

std::uint32_t milliseconds_between(StationTime earlier, StationTime later) {
  // A time that seems to run backwards counts as 0 instead of wrapping to a huge age.
  if (later <= earlier) return 0;
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
  return count > kExhausted ? kExhausted : static_cast<std::uint32_t>(count);
}

AuditionResponse answer(std::uint32_t request_id, std::string state) {
  AuditionResponse response;
  response.request_id = request_id;
  response.state = std::move(state);
  return response;
}

AuditionResponse refuse(std::uint32_t request_id, std::string_view text) {
  return plugin_bridge::audition_response_unavailable(request_id, text);
}

// The participant must be set unless held_after_cancel is true; participant_request tests for it
// first. A request cancelled after its link was in the making still counts as alive, until
// MidiStation::cancel clears the hold.
bool request_alive(const State& state) {
  if (state.held_after_cancel) return true;
  const auto& text = state.participant->state;
  return text == "ready" || text == "starting" || text == "pending";
}

void end_overdue_lease(State& state, StationTime now) {
  if (state.lease && passed(state.lease->deadline, now)) state.lease.reset();
}

void end_overdue_recording(State& state, StationTime now) {
  if (state.recording && passed(state.recording->deadline, now)) {
    // A record command has the recording's number in the upper 32 bits and the action in the
    // lower: 1 starts, 2 finishes, 3 cancels. Cancelling recording 7 gives 7 x 4294967296 + 3 =
    // 30064771075. A recording that runs out is cancelled just as if its owner had asked.
    state.record_command = (std::uint64_t{state.recording->id} << 32) + 3;
    state.recording.reset();
  }
}

bool next_generation(State& state, std::uint32_t& generation) {
  // The counter stops at its largest value instead of wrapping, so a number is not given out
  // twice. Counting up before use also means 0 is not handed out, which leaves 0 free to mean no
  // lease.
  if (state.generation_counter == kExhausted) return false;
  generation = ++state.generation_counter;
  return true;
}

// ---- A. participant requests ----

AuditionResponse participant_answer(const State& state, const plugin_bridge::AuditionRequest& request) {
  // A ticket that is not the current one gets "unknown" as an ordinary answer, not an error.
  if (!state.participant || state.participant->ticket != request.ticket) return answer(request.request_id, "unknown");
  AuditionResponse response = answer(request.request_id, state.participant->state);
  response.error = state.participant->error;
  response.invitation = state.participant->link;
  return response;
}

AuditionResponse participant_request(State& state, const plugin_bridge::AuditionRequest& request,
                                     const plugin_bridge::ParticipantRequest& asked) {
  if (state.participant && state.participant->ticket != request.ticket && request_alive(state)) {
    return refuse(request.request_id, kAnotherRequest);
  }
  // Repeating a request with the same ticket changes nothing and returns its present state, even
  // "declined" or "cancelled". A new attempt therefore needs a new ticket.
  if (!state.participant || state.participant->ticket != request.ticket) {
    state.participant = State::Participant{request.ticket, asked.name, asked.capture, "pending", {}, {}, false};
  }
  return participant_answer(state, request);
}

AuditionResponse participant_cancel(State& state, const plugin_bridge::AuditionRequest& request) {
  if (state.participant && state.participant->ticket == request.ticket) {
    auto& participant = *state.participant;
    // In these two states the local side is preparing or has handed out a link, so the place stays
    // taken until it calls MidiStation::cancel. A request that was still pending frees the place
    // at once.
    if (participant.state == "ready" || participant.state == "starting") state.held_after_cancel = true;
    participant.state = "cancelled";
    participant.link.reset();
  }
  return participant_answer(state, request);
}

// ---- B. replay ----

std::string replay_state_text(std::uint32_t replay_state) {
  switch (replay_state) {
    case 1: return "capturing";
    case 2: return "ready";
    case 3:
    // State 5 is a composed pattern playing, as pattern_status expects, and 3 is a captured
    // replay. Both read as "playing" here.
    case 5: return "playing";
    case 4: return "paused";
    default: return "empty";
  }
}

AuditionResponse replay_status(const State& state, std::uint32_t request_id) {
  AuditionResponse response = answer(request_id, replay_state_text(state.replay_state));
  response.notes = state.note_status;
  response.error = state.status_text;
  return response;
}

AuditionResponse queued_replay(State& state, std::uint32_t request_id, std::uint32_t code) {
  // There is one slot, emptied by sync_replay. "queued" tells the caller that the command is
  // waiting there, not that it has been carried out.
  state.replay_command = code;
  AuditionResponse response = answer(request_id, "queued");
  response.error = state.status_text;
  return response;
}

AuditionResponse replay(State& state, const plugin_bridge::AuditionRequest& request, const std::string& action,
                        StationTime now) {
  const std::uint32_t id = request.request_id;
  if (action == "capture" || action == "keep" || action == "play") {
    if (state.lease) return refuse(id, kStopBeforeReplay);
    if (state.replay_command != 0) return refuse(id, kReplayPending);
    if (state.recording) return refuse(id, kRecordingActive);
    return queued_replay(state, id, action == "capture" ? 1 : action == "keep" ? 2 : 3);
  }
  if (action == "stop" || action == "clear") {
    if (state.replay_command != 0) return refuse(id, kReplayPending);
    // Stopping or clearing ends a pattern lease, whoever holds it, where capture, keep and play
    // are refused by one.
    state.lease.reset();
    if (state.recording) return refuse(id, kRecordingActive);
    return queued_replay(state, id, action == "stop" ? 4 : 5);
  }
  if (action == "note_status" || action == "music_status") {
    AuditionResponse response = answer(id, "ready");
    response.notes = state.note_status;
    if (action == "music_status") {
      // Asking opens a two-second window, and MidiStation::music_status keeps samples just while
      // it is open. The first question may therefore come back without a sample, and a caller that
      // wants more has to keep asking.
      state.music_window = now + kMusicWindow;
      // response.notes is filled whenever this holds, since it was copied from the same
      // note_status. The 700 ms run from the first sight of the sample's block.
      if (state.note_status && state.note_status->fresh && state.music_sample &&
          now - state.music_sample->first < kMusicSampleFresh) {
        const StationMusicSample& sample = state.music_sample->second;
        // The sample is the caller's own when it holds the lease and the lease, the sample and the
        // synth's playing lease all carry the same generation. A sample left from an earlier lease
        // fails on the number.
        const bool own = state.lease && state.lease->owner == request.ticket &&
                         state.lease->generation == sample.generation && sample.generation == state.playing_lease;
        response.notes->music = plugin_bridge::MusicSample{sample.block,  sample.generation, sample.sent,
                                                           sample.incoming, sample.frames,   sample.peak_ppm,
                                                           sample.rms_ppm,  0,               own};
      }
    }
    return response;
  }
  if (action == "daw_transport") {
    if (!state.host_transport || now - state.host_transport->at >= kTransportFresh) return answer(id, "unknown");
    const auto& transport = *state.host_transport;
    AuditionResponse response =
        answer(id, transport.state == 2 ? "playing" : transport.state == 1 ? "paused" : "unknown");
    // The lowest bit of monitor says that the synth is heard. The second field can be true just
    // when that bit is clear and the flag is set.
    const bool hears = (transport.monitor & 1) != 0;
    response.monitor = plugin_bridge::AuditionMonitor{hears, !hears && transport.flag != 0};
    return response;
  }
  // Any other action, known or not, ends as a plain status answer and changes nothing.
  return replay_status(state, id);
}

// ---- C. composed patterns ----

bool pattern_playable(const std::optional<MidiPattern>& pattern) {
  return pattern && plugin_bridge::midi_pattern_validate_playable(*pattern).has_value();
}

AuditionResponse pattern_status(const State& state, std::uint32_t request_id, StationTime now) {
  if (!state.lease) return answer(request_id, "ready");
  const auto& lease = *state.lease;
  // "playing" takes three things: the pattern was collected, the synth reports this lease as the
  // playing one, and the replay state is 5. An update sets pending again, so the answer returns to
  // "queued" until take_pattern fetches the edit.
  if (lease.pending || lease.generation != state.playing_lease || state.replay_state != 5) {
    return answer(request_id, "queued");
  }
  AuditionResponse response = answer(request_id, "playing");
  if (state.playback_report && state.playback_report->second.lease == lease.generation) {
    const auto& [at, report] = *state.playback_report;
    // report_playback keeps the time at which a sequence number first arrived, so a player that
    // stalls and repeats its report ages here. After two seconds the clock is left out of the
    // answer.
    const std::uint64_t age = std::uint64_t{milliseconds_between(at, now)};
    if (age < kReportMaxAge) {
      response.clock = plugin_bridge::PlaybackClock{report.lease,        report.sequence,   report.position,
                                                    report.window_start, report.window_end,
                                                    static_cast<std::uint16_t>(report.tempo), report.playing != 0,
                                                    static_cast<std::uint32_t>(age)};
    }
  }
  return response;
}

AuditionResponse pattern(State& state, const plugin_bridge::AuditionRequest& request,
                         const plugin_bridge::AuditionPattern& asked, StationTime now) {
  const std::uint32_t id = request.request_id;
  // Comes before the owner check, so a station that went silent does not keep the others out after
  // its deadline.
  end_overdue_lease(state, now);
  const std::string& action = asked.action;
  if (!state.lease) {
    // When the synth itself ended the lease, take_pattern noted the owner's ticket. That owner
    // gets "ready" for a late keepalive or update instead of an error; a lease that merely ran out
    // leaves no such note.
    const bool own_end = state.ended_lease_ticket && *state.ended_lease_ticket == request.ticket;
    if (action == "keepalive") return own_end ? answer(id, "ready") : refuse(id, kLeaseEnded);
    if (action == "update") return own_end ? answer(id, "ready") : refuse(id, kPlaybackEnded);
  } else if (state.lease->owner != request.ticket) {
    return refuse(id, kAnotherOwner);
  }
  if (action == "play" || action == "play_pattern_only") {
    const bool only = action == "play_pattern_only";
    if (only) {
      if (!state.host_transport) return refuse(id, kMonitorUnavailable);
      // An old report cannot show that the synth is still unheard, so one of two seconds or more
      // is refused like a set monitor bit.
      if (now - state.host_transport->at >= kTransportFresh || (state.host_transport->monitor & 1) != 0) {
        return refuse(id, kPatternOnlyNeedsOff);
      }
    }
    // States 1, 3 and 4 are a capture and a replay playing or paused. State 5 is allowed, so an
    // owner can play a new pattern over its current one.
    if (state.recording || state.replay_command != 0 || state.replay_state == 1 || state.replay_state == 3 ||
        state.replay_state == 4) {
      return refuse(id, kStopBeforePattern);
    }
    if (!pattern_playable(asked.pattern)) return refuse(id, kInvalidPattern);
    std::uint32_t generation = 0;
    // Taken after the other checks, so a refused request uses up no number.
    if (!next_generation(state, generation)) return refuse(id, kPatternGenerationExhausted);
    state.ended_lease_ticket.reset();
    // Replaces the caller's earlier lease, if any, under a new generation; reports for the old one
    // then no longer match. For pattern-only the monitor value is kept, and host_transport stops
    // vouching for the lease once it changes.
    state.lease = State::Lease{request.ticket, asked.pattern,    asked.window, only,
                               only ? state.host_transport->monitor : 0, now + kLeaseLength, generation};
    return pattern_status(state, id, now);
  }
  if (action == "update") {
    if (!pattern_playable(asked.pattern) || (asked.window && !plugin_bridge::playback_window_fits(*asked.window, asked.pattern->steps))) {
      return refuse(id, kInvalidEdit);
    }
    // An edit keeps the generation, so the lease goes on playing while it waits. It replaces an
    // earlier edit not yet collected, and leaving out the window removes the old one.
    state.lease->pending = asked.pattern;
    state.lease->window = asked.window;
    state.lease->deadline = now + kLeaseLength;
    return pattern_status(state, id, now);
  }
  if (action == "keepalive") {
    // The lease is set here: without one, keepalive and update have returned above.
    state.lease->deadline = now + kLeaseLength;
    return pattern_status(state, id, now);
  }
  if (action == "stop") {
    state.lease.reset();
    return answer(id, "ready");
  }
  if (action == "status") return pattern_status(state, id, now);
  return refuse(id, kInvalidPatternAction);
}

// ---- D. recording ----

AuditionResponse recording_answer(const State& state, std::uint32_t request_id) {
  const auto& recording = *state.recording;
  return std::visit(base::Overloaded{
                        [&](const std::monostate&) {
                          return answer(request_id,
                                        state.replay_state == 1 && !recording.finishing ? "capturing" : "queued");
                        },
                        [&](const std::string& error) { return refuse(request_id, error); },
                        [&](const MidiPattern& result) {
                          AuditionResponse response = answer(request_id, "ready");
                          response.pattern = result;
                          return response;
                        }},
                    recording.result);
}

AuditionResponse record(State& state, const plugin_bridge::AuditionRequest& request, const std::string& action,
                        StationTime now) {
  const std::uint32_t id = request.request_id;
  end_overdue_recording(state, now);
  end_overdue_lease(state, now);
  if (state.recording && state.recording->owner != request.ticket) return refuse(id, kAnotherRecorder);
  if (action == "start") {
    // An uncollected record command also blocks a start; otherwise the new start would overwrite a
    // cancel that the recorder has not seen. Of the replay states from 0 to 5 just 0 and 2 pass.
    // The owner's own running recording counts as busy too.
    const bool busy = state.recording || state.record_command != 0 || state.lease || state.replay_command != 0 ||
                      (state.replay_state >= 1 && state.replay_state <= 5 && state.replay_state != 2);
    if (busy) return refuse(id, kStopBeforeRecording);
    std::uint32_t generation = 0;
    if (!next_generation(state, generation)) return refuse(id, kRecordGenerationExhausted);
    state.recording = State::Recording{request.ticket, std::monostate{}, now + kRecordingLength, generation, false};
    state.record_command = (std::uint64_t{generation} << 32) + 1;
    return recording_answer(state, id);
  }
  if (!state.recording) return refuse(id, kRecordingEnded);
  auto& recording = *state.recording;
  if (action == "cancel") {
    state.record_command = (std::uint64_t{recording.id} << 32) + 3;
    state.recording.reset();
    return answer(id, "cancelled");
  }
  if (action == "finish") {
    // If the slot still holds this recording's start, writing a finish would erase it and the
    // recorder would be told to finish something it never began. The request then changes nothing,
    // answers "queued", and has to be sent again.
    const bool start_taken = state.record_command != (std::uint64_t{recording.id} << 32) + 1;
    if (!recording.finishing && start_taken) {
      // Marked once, so a repeated finish neither sends the command again nor extends the
      // deadline.
      recording.finishing = true;
      recording.deadline = now + kFinishingLength;
      state.record_command = (std::uint64_t{recording.id} << 32) + 2;
    }
  } else if (action == "keepalive") {
    recording.deadline = now + kRecordingLength;
  }
  return recording_answer(state, id);
}

void write_pattern(const MidiPattern& pattern, const std::optional<plugin_bridge::PlaybackWindow>& window,
                   std::uint32_t lease, StationPattern& output) {
  output.tempo = pattern.bpm;
  output.lease = lease;
  output.steps = pattern.steps;
  // Without a window the whole pattern repeats: one of 16 steps runs from 0 to 16 with repeat at
  // 1.
  output.repeat = window ? (window->repeat ? 1u : 0u) : 1u;
  output.window_start = window ? window->start : 0.0;
  output.window_end = window ? window->end : static_cast<double>(pattern.steps);
  // The output arrays have a fixed size, so surplus notes and points are cut off. Entries past the
  // two counts keep what they held before.
  const std::size_t notes = std::min(pattern.notes.size(), kStationPatternNotes);
  for (std::size_t index = 0; index < notes; ++index) {
    const auto& note = pattern.notes[index];
    output.notes[index] = StationPatternNote{note.pitch, note.velocity, note.channel, 0, note.step, note.length};
  }
  const std::size_t points = std::min(pattern.controllers.size(), kStationPatternPoints);
  for (std::size_t index = 0; index < points; ++index) {
    const auto& point = pattern.controllers[index];
    // A pitch bend has no controller number of its own, so it goes out under a reserved one in the
    // same field.
    const std::uint8_t number =
        std::holds_alternative<plugin_bridge::Bend>(point.controller) ? kStationPitchBendController
                                                                      : std::get<std::uint8_t>(point.controller);
    output.points[index] = StationPatternPoint{point.step, point.value, point.channel, number};
  }
  output.note_count = static_cast<std::uint32_t>(notes);
  output.point_count = static_cast<std::uint32_t>(points);
}

}  // namespace

AuditionResponse midi_station_handle_request(MidiStationState& state, const plugin_bridge::AuditionRequest& request,
                                             StationTime now) {
  // The time comes in as an argument, so a request is judged at one instant throughout. The state
  // has no lock of its own; MidiStation::handle holds the mutex around this call.
  return std::visit(
      base::Overloaded{
          [&](const plugin_bridge::ParticipantRequest& asked) { return participant_request(state, request, asked); },
          [&](const plugin_bridge::AuditionStatus&) { return participant_answer(state, request); },
          [&](const plugin_bridge::AuditionCancel&) { return participant_cancel(state, request); },
          [&](const plugin_bridge::AuditionReplay& asked) { return replay(state, request, asked.action, now); },
          [&](const plugin_bridge::AuditionPattern& asked) { return pattern(state, request, asked, now); },
          [&](const plugin_bridge::AuditionRecord& asked) { return record(state, request, asked.action, now); },
          // The provider connection answers "listen" itself.
          [&](const plugin_bridge::AuditionListen&) { return refuse(request.request_id, "No track audio identity"); }},
      request.operation);
}

std::string station_prompt_to_json(const StationPrompt& prompt) {
  json::Writer writer;
  writer.begin_object();
  writer.key("capture");
  writer.boolean(prompt.capture);
  writer.key("name");
  writer.string(prompt.name);
  writer.key("ticket");
  writer.string(prompt.ticket);
  writer.end_object();
  return writer.take();
}

std::vector<std::uint8_t> decode_held_notes(std::uint64_t packed) {
  std::vector<std::uint8_t> notes;
  // The bytes are read from the highest down, and each holds its note plus one so that 0 can mean
  // an empty place. 0x3D41 holds 61 and 65 and gives notes 60 and 64.
  for (int byte = 7; byte >= 0; --byte) {
    const auto value = static_cast<std::uint8_t>((packed >> (byte * 8)) & 0xffu);
    if (value != 0) notes.push_back(static_cast<std::uint8_t>(value - 1));
  }
  return notes;
}

bool station_playback_report_valid(const StationPlaybackReport& report, std::uint32_t age_ms) {
  // Both window ends must be multiples of 128, and the position may equal the end. A window from 0
  // to 2048 with position 2048 passes, while one that starts at 100 does not.
  return report.lease != 0 && report.window_start < report.window_end && report.window_end <= 131072 &&
         report.window_start % 128 == 0 && report.window_end % 128 == 0 && report.window_start <= report.position &&
         report.position <= report.window_end && report.tempo >= 40 && report.tempo <= 240 && age_ms < kReportMaxAge;
}

AuditionResponse MidiStation::handle(const plugin_bridge::AuditionRequest& request) {
  const std::lock_guard lock(mutex_);
  return midi_station_handle_request(state_, request, clock_->now());
}

std::optional<StationPrompt> MidiStation::take_prompt() {
  const std::lock_guard lock(mutex_);
  auto& participant = state_.participant;
  // The mark makes a pending request prompt once, however often this is polled. The state stays
  // "pending" until accept, resolve or a cancel changes it.
  if (!participant || participant->state != "pending" || participant->prompt_shown) return std::nullopt;
  participant->prompt_shown = true;
  return StationPrompt{participant->ticket, participant->name, participant->capture};
}

bool MidiStation::accept(std::string_view ticket) {
  const std::lock_guard lock(mutex_);
  auto& participant = state_.participant;
  // The ticket is compared again because the request may have been cancelled or replaced while its
  // prompt was open. False tells the caller not to go on with it.
  if (!participant || participant->ticket != ticket || participant->state != "pending") return false;
  participant->state = "starting";
  return true;
}

void MidiStation::resolve(std::string_view ticket, std::optional<std::string_view> link,
                          std::optional<std::string_view> error) {
  const std::lock_guard lock(mutex_);
  auto& participant = state_.participant;
  // An outcome that arrives after a cancel or for an older ticket is ignored, so it cannot bring
  // the request back. Accepting first is not required: a pending request may be declined directly.
  if (!participant || participant->ticket != ticket ||
      (participant->state != "pending" && participant->state != "starting")) {
    return;
  }
  // An error wins over a link, and having neither counts as declined with an empty error text.
  if (error || !link) {
    participant->state = "declined";
    participant->error = std::string(base::first_characters(error.value_or(""), plugin_bridge::kReplyErrorCharacters));
    participant->link.reset();
  } else {
    participant->state = "ready";
    participant->link = std::string(*link);
    participant->error.reset();
  }
}

void MidiStation::cancel() {
  const std::lock_guard lock(mutex_);
  // Ends the hold that participant_cancel leaves behind, after which a request with another ticket
  // can be taken.
  state_.held_after_cancel = false;
  if (state_.participant) {
    state_.participant->state = "cancelled";
    state_.participant->link.reset();
  }
}

bool MidiStation::cancelled() {
  const std::lock_guard lock(mutex_);
  return state_.participant && state_.participant->state == "cancelled";
}

std::uint32_t MidiStation::host_transport(std::uint8_t transport, std::int32_t monitor, std::uint8_t flag) {
  const std::lock_guard lock(mutex_);
  const StationTime now = clock_->now();
  state_.host_transport = MidiStationState::Transport{now, transport, monitor, flag};
  const auto& lease = state_.lease;
  // Returns the generation of a pattern-only lease while it may sound: not overdue, the synth
  // unheard, and the monitor value unchanged since the start. An overdue lease is passed over here
  // but removed elsewhere.
  if (lease && !passed(lease->deadline, now) && lease->pattern_only && (monitor & 1) == 0 &&
      monitor == lease->monitor_at_start) {
    return lease->generation;
  }
  return 0;
}

bool MidiStation::music_status(const StationMusicSample* sample, std::uint32_t own_generation) {
  const std::lock_guard lock(mutex_);
  const StationTime now = clock_->now();
  state_.own_generation = own_generation;
  // Returns false once nobody has asked for music status lately, which tells the caller that
  // samples are not wanted.
  if (!state_.music_window || passed(*state_.music_window, now)) {
    state_.music_sample.reset();
    return false;
  }
  // A repeated block number keeps its first arrival time, so a source that stopped advancing grows
  // stale in the replay answer instead of looking new.
  if (sample != nullptr && (!state_.music_sample || state_.music_sample->second.block != sample->block)) {
    state_.music_sample.emplace(now, *sample);
  }
  return true;
}

void MidiStation::note_status(const plugin_bridge::NotePreview& preview) {
  // An invalid preview is dropped, and the last valid one stays in place.
  if (!plugin_bridge::note_preview_validate(preview)) return;
  const std::lock_guard lock(mutex_);
  state_.note_status = preview;
}

std::uint32_t MidiStation::sync_replay(std::int32_t replay_state, std::string status_text) {
  const std::lock_guard lock(mutex_);
  const auto next = static_cast<std::uint32_t>(replay_state);
  const auto& lease = state_.lease;
  // Ends the lease when the synth turns to a capture or replay or leaves state 5. It applies once
  // the pattern was collected and is the playing one; a lease still waiting to start must not be
  // ended by the state of what played before it.
  if (lease && !lease->pending && lease->generation == state_.playing_lease &&
      (next == 1 || next == 3 || next == 4 || (state_.replay_state == 5 && next != 5))) {
    state_.lease.reset();
  }
  state_.replay_state = next;
  state_.status_text = std::move(status_text);
  // The exchange empties the slot, so a command is delivered once.
  return std::exchange(state_.replay_command, 0);
}

std::uint64_t MidiStation::take_pattern(StationPattern* output, std::uint32_t playing_lease,
                                        std::uint32_t ended_lease) {
  const std::lock_guard lock(mutex_);
  const StationTime now = clock_->now();
  state_.playing_lease = playing_lease;
  if (output != nullptr) {
    // Zero counts tell the caller that there is no new pattern in this poll, whatever the arrays
    // still hold.
    output->note_count = 0;
    output->point_count = 0;
  }
  // The number must match, so a late end report for an earlier lease does not end the one that
  // replaced it.
  if (ended_lease != 0 && state_.lease && state_.lease->generation == ended_lease) {
    state_.ended_lease_ticket = state_.lease->owner;
    state_.lease.reset();
  }
  end_overdue_lease(state_, now);
  if (!state_.lease) return 0;
  auto& lease = *state_.lease;
  // Without an output the edit stays pending for a later poll. With one it is collected once, and
  // if it fails the check the counts stay 0 while the lease goes on.
  if (output != nullptr && lease.pending) {
    const MidiPattern pattern = std::move(*lease.pending);
    lease.pending.reset();
    if (plugin_bridge::midi_pattern_validate_playable(pattern)) write_pattern(pattern, lease.window, lease.generation, *output);
  }
  const std::uint32_t left = std::min(milliseconds_between(now, lease.deadline), kStationLeaseMilliseconds);
  // The generation fills the upper half and the milliseconds left the lower: generation 3 with 250
  // ms gives 12884902138. A result of 0 means that there is no lease.
  return (std::uint64_t{lease.generation} << 32) | left;
}

void MidiStation::report_playback(const StationPlaybackReport* report) {
  const std::lock_guard lock(mutex_);
  // A missing, invalid or foreign report clears the stored one, so pattern_status shows no clock
  // instead of an outdated one. The tempo limits also let it fit the 16-bit field there.
  if (report == nullptr || report->tempo > 65535 || report->playing > 1 || !station_playback_report_valid(*report, 0) ||
      !state_.lease || report->lease != state_.lease->generation) {
    state_.playback_report.reset();
    return;
  }
  const auto& recorded = state_.playback_report;
  if (!recorded || recorded->second.lease != report->lease || recorded->second.sequence != report->sequence) {
    state_.playback_report.emplace(clock_->now(), *report);
  }
}

std::uint64_t MidiStation::take_record_command(bool take) {
  const std::lock_guard lock(mutex_);
  end_overdue_recording(state_, clock_->now());
  // With take false the call still ends an overdue recording but leaves its command in the slot.
  if (!take) return 0;
  return std::exchange(state_.record_command, 0);
}

void MidiStation::deliver_recording(std::uint32_t record_id, std::span<const StationRecordedEvent> events,
                                    bool capacity_exceeded, double length_beats, double tempo_bpm) {
  // The events are converted before the lock is taken, so a long recording does not hold up
  // requests in the meantime.
  std::variant<std::monostate, std::string, MidiPattern> result;
  if (capacity_exceeded || events.size() > kStationRecordedEventLimit) {
    result = std::string(kStationRecordingCapacity);
  } else if (auto pattern = midi_recording_to_pattern(events, length_beats, tempo_bpm)) {
    result = std::move(*pattern);
  } else {
    result = pattern.error().text();
  }
  const std::lock_guard lock(mutex_);
  // The number is compared because the recording may have been cancelled, run out or been replaced
  // by now; its result is then dropped.
  if (state_.recording && state_.recording->id == record_id) state_.recording->result = std::move(result);
}

}  // namespace brindlex::plugin_host::audition

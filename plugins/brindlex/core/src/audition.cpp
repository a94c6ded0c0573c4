/*
 * Turns C calls about auditions into calls on the C++ session, recorder and MIDI station: handles
 * are checked for null, texts are read as bounded UTF-8, and failures come back as 0, null or a
 * message. One open call makes a session and its recorder, which are freed separately; the
 * real-time side feeds blocks to the recorder, while the session issues guest links and has its
 * proposals polled, fetched and answered by number. A station is opened on its own and shared with
 * a provider that finds the daemon through the runtime directory. Its prompts are taken, then
 * accepted and resolved by ticket.
 */
#include "brindlex/plugin_core/audition.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/text.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/user_folders.hpp"
#include "brindlex/plugin_core/audition_abi.hpp"
#include "brindlex/plugin_core/daemon_connection.hpp"
#include "brindlex/plugin_core/discovery.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"
#include "brindlex/plugin_host/audition/provider_connection.hpp"
#include "brindlex/plugin_host/audition/session.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/text_out.hpp"
#include "brindlex/c_abi/owned_bytes.hpp"

namespace audition = brindlex::plugin_host::audition;
using brindlex::c_abi::copy_cut_text;
using brindlex::c_abi::guarded_entry;

// The handle wraps a pointer that freeing hands on to audition_close, which is why the entry
// points test the inner pointer as well as the handle.
struct BrindlexAuditionSession {
  std::unique_ptr<audition::AuditionSession> session;
};

// Separate from the session handle, so the real-time side can hold the recorder without touching
// the session. It has its own free call.
struct BrindlexAuditionRecorder {
  explicit BrindlexAuditionRecorder(audition::AuditionRecorder owned) : recorder(std::move(owned)) {}
  audition::AuditionRecorder recorder;
};

// The station is shared, not owned outright: the provider is started with its own reference to the
// same object.
struct BrindlexMidiStation {
  std::shared_ptr<audition::MidiStation> station;
  // Goes first: its thread uses the station.
  std::unique_ptr<audition::MidiStationProvider> provider;
  // Members are destroyed in reverse order of declaration, so the provider would go first anyway.
  // The explicit reset keeps that order even if the fields are rearranged.
  ~BrindlexMidiStation() { provider.reset(); }
};

// The records cross the boundary as they are laid out on both sides.
#define BRINDLEX_SAME_FIELD(c_type, cpp_type, c_field, cpp_field)                 \
  static_assert(offsetof(c_type, c_field) == offsetof(cpp_type, cpp_field) &&     \
                sizeof(c_type::c_field) == sizeof(cpp_type::cpp_field))
// The pattern is the record that take_pattern copies out with memcpy, so its size and offsets must
// agree on both sides. Checking a later field's offset also catches an earlier field that changed
// size.
static_assert(sizeof(BrindlexStationPattern) == sizeof(audition::StationPattern));
BRINDLEX_SAME_FIELD(BrindlexStationPattern, audition::StationPattern, repeat, repeat);
BRINDLEX_SAME_FIELD(BrindlexStationPattern, audition::StationPattern, window_end, window_end);
BRINDLEX_SAME_FIELD(BrindlexStationPattern, audition::StationPattern, notes, notes);
BRINDLEX_SAME_FIELD(BrindlexStationPattern, audition::StationPattern, points, points);
static_assert(sizeof(BrindlexStationPatternNote) == sizeof(audition::StationPatternNote));
BRINDLEX_SAME_FIELD(BrindlexStationPatternNote, audition::StationPatternNote, start, start);
BRINDLEX_SAME_FIELD(BrindlexStationPatternNote, audition::StationPatternNote, length, length);
static_assert(sizeof(BrindlexStationPatternPoint) == sizeof(audition::StationPatternPoint));
BRINDLEX_SAME_FIELD(BrindlexStationPatternPoint, audition::StationPatternPoint, value, value);
BRINDLEX_SAME_FIELD(BrindlexStationPatternPoint, audition::StationPatternPoint, controller, controller);
// Playback reports and music samples are copied field by field further down, in positional braces.
// A field added to either side has to be added to those lists too, in the order of the C++ struct.
static_assert(sizeof(BrindlexStationPlaybackReport) == sizeof(audition::StationPlaybackReport));
BRINDLEX_SAME_FIELD(BrindlexStationPlaybackReport, audition::StationPlaybackReport, playing, playing);
static_assert(sizeof(BrindlexStationMusicSample) == sizeof(audition::StationMusicSample));
BRINDLEX_SAME_FIELD(BrindlexStationMusicSample, audition::StationMusicSample, rms_ppm, rms_ppm);
// The fixed layout of a record the station fills (the block records' own are in block_records.h).
static_assert(sizeof(BrindlexStationRecordedEvent) == 16 && offsetof(BrindlexStationRecordedEvent, data) == 8);
#undef BRINDLEX_SAME_FIELD

namespace brindlex::plugin_core {

// Reads a C text without copying it: the view points into the caller's buffer and lasts no longer
// than that buffer. Code that keeps the text must make a std::string of it.
base::Result<std::string_view, std::string> abi_text_argument(const char* text) {
  if (text == nullptr) return std::unexpected(std::string("Missing audition argument"));
  // Looks at no more than one byte past the limit, so a text without a terminator is not scanned
  // on and on. Exactly kAuditionTextLimit bytes pass; one more makes length exceed the limit and
  // is refused.
  const std::size_t length = ::strnlen(text, kAuditionTextLimit + 1);
  if (length > kAuditionTextLimit) return std::unexpected(std::string("Audition argument too long"));
  const std::string_view view(text, length);
  if (!base::is_valid_utf8(view)) return std::unexpected(std::string("Invalid UTF-8"));
  return view;
}

// The environment variable wins over the folder under the user's local data. The lookup is a
// parameter, so both sources can be supplied by the caller.
base::Result<std::filesystem::path, std::string> audition_library_directory(const platform::EnvironmentLookup& lookup) {
  std::filesystem::path directory;
  if (auto named = lookup(kAuditionDirectoryVariable)) {
    directory = std::filesystem::path(*named);
  } else if (auto local = platform::local_data_folder(lookup)) {
    directory = platform::audition_library_folder(*local);
  } else {
    return std::unexpected(std::string("Persistent audition library directory unavailable"));
  }
  // A relative path would depend on the host's current directory. It is refused even when it came
  // from the variable; there is no falling back to the default folder.
  if (!directory.is_absolute()) return std::unexpected(std::string("Audition library directory must be absolute"));
  return directory;
}

// Returns a closure that owns its copy of the runtime directory and keeps no endpoint between
// calls, so each call goes through discovery again. The error kind tells which step failed:
// finding the daemon, checking its endpoint, or building the address.
audition::ProviderLocate daemon_provider_locate(std::filesystem::path runtime_directory) {
  return [runtime_directory = std::move(runtime_directory)]()
             -> base::Result<audition::ProviderTarget, audition::ProviderLocateError> {
    using Kind = audition::ProviderLocateError::Kind;
    // Tickets and names travel on this link: only a daemon of our own user may be found.
    auto endpoint = daemon_discovery::daemon_owner_locate_private(runtime_directory);
    if (!endpoint) return std::unexpected(audition::ProviderLocateError{Kind::not_found, endpoint.error().text()});
    auto checked = daemon_endpoint_check(*endpoint);
    if (!checked) return std::unexpected(audition::ProviderLocateError{Kind::endpoint_refused, checked.error().text()});
    // The checked endpoint yields a host family and a port, and the address is built from a
    // loopback literal, not from a host name. An IPv6 endpoint on port 7000 becomes "::1" with
    // port 7000.
    const bool ipv6 = checked->host == LoopbackEndpoint::Host::ipv6;
    auto address = net::SocketAddress::from_host(ipv6 ? "::1" : "127.0.0.1", checked->port);
    if (!address) return std::unexpected(audition::ProviderLocateError{Kind::address_refused, address.error().text()});
    const std::uint16_t port = checked->port;
    // The owner of the server can be checked only once a stream is connected, so the target
    // carries the check along with the address. The lambda captures the family and port by value
    // because it outlives this call; an error from the check reads as false.
    return audition::ProviderTarget{*endpoint, *address, [ipv6, port](const net::TcpStream& stream) {
                                      return daemon_server_owner_check(stream, ipv6, port).has_value();
                                    }};
  };
}

// Reads the same counter that the feed call raises for a block with too many events. A null
// recorder counts as none dropped.
std::uint64_t audition_recorder_dropped_blocks(const BrindlexAuditionRecorder* recorder) {
  return recorder != nullptr ? recorder->recorder.state().dropped_blocks.load() : 0;
}

// The caller owns the returned handle and gives it back through brindlex_audition_recorder_free.
BrindlexAuditionRecorder* audition_recorder_handle(plugin_host::audition::AuditionRecorder recorder) {
  return new BrindlexAuditionRecorder(std::move(recorder));
}

// A borrowed pointer: it adds no reference, so it must not be used after the station handle is
// freed.
plugin_host::audition::MidiStation* audition_station_of(BrindlexMidiStation* station) {
  return station != nullptr ? station->station.get() : nullptr;
}

}  // namespace brindlex::plugin_core

namespace {

namespace core = brindlex::plugin_core;

// For callers that have no use for the reason: null, too long and invalid UTF-8 all become
// nullopt. The view still borrows the caller's text.
std::optional<std::string_view> readable(const char* text) {
  auto read = core::abi_text_argument(text);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

extern "C" {

// Both handles are returned or neither is. The recorder output is cleared before anything can
// fail, so after a failure the caller finds null there and not an old pointer.
BrindlexAuditionSession* brindlex_audition_open(const char* plugin_path, const char* plugin_id, const uint8_t* state,
                                                uint64_t state_length, BrindlexAuditionRecorder** recorder,
                                                char* error, uint64_t error_length) noexcept {
  // Without a place for the recorder nothing could feed the session, so the call ends before any
  // work and writes no error text.
  if (recorder == nullptr) return nullptr;
  *recorder = nullptr;
  const auto failed = [&](std::string_view text) -> BrindlexAuditionSession* {
    static_cast<void>(copy_cut_text(text, error, static_cast<std::size_t>(error_length)));
    return nullptr;
  };
  return guarded_entry<BrindlexAuditionSession*>(nullptr, [&]() -> BrindlexAuditionSession* {
    auto path = core::abi_text_argument(plugin_path);
    if (!path) return failed(path.error());
    auto id = core::abi_text_argument(plugin_id);
    if (!id) return failed(id.error());
    // An empty state is refused just like a missing or oversized one, with the same message. The
    // check comes before the copy, so the length used to build the vector is bounded.
    if (state == nullptr || state_length == 0 || state_length > audition::kAuditionStateLimit) {
      return failed("Audition state exceeds supported bounds");
    }
    auto library = core::audition_library_directory();
    if (!library) return failed(library.error());
    // Path, id and state are copied, so the caller may release its buffers as soon as this call
    // returns.
    audition::AuditionSource source{std::string(*path), std::string(*id),
                                    std::vector<std::uint8_t>(state, state + state_length), std::move(*library)};
    auto started = audition::audition_private_source_create(std::move(source));
    if (!started) return failed(started.error().text());
    auto owned = std::make_unique<BrindlexAuditionRecorder>(std::move(started->recorder));
    // The recorder stays in its unique_ptr until the session handle exists. If this allocation
    // throws, the recorder is freed and the output pointer is still null.
    auto* session = new BrindlexAuditionSession{std::move(started->session)};
    *recorder = owned.release();
    return session;
  });
}

// Runs on the audio thread. A missing recorder or transport is ignored without being counted.
void brindlex_audition_feed_block(BrindlexAuditionRecorder* recorder, double sample_rate, int32_t frames,
                                  const BrindlexBlockTransport* transport, const BrindlexBlockMidiEvent* events,
                                  uint32_t event_count) noexcept {  // real-time
  if (recorder == nullptr || transport == nullptr) return;
  // A block with more events than the limit is dropped whole, not cut to the limit, and the drop
  // is counted. Relaxed order is enough because the counter publishes no other data.
  if (event_count > audition::kAuditionBlockEvents) {
    recorder->recorder.state().dropped_blocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A null event pointer is fine for a block without events; with a count above zero the block is
  // skipped.
  if (event_count != 0 && events == nullptr) return;
  // A negative frame count becomes 0 before the cast. Otherwise -5 would turn into 4294967291
  // frames.
  audition::audition_recorder_feed(recorder->recorder, sample_rate, static_cast<std::uint32_t>(std::max(frames, 0)),
                                   *transport, {events, event_count});
}

// The audio thread must have stopped feeding this recorder before the call, since nothing here
// waits for a block in progress.
void brindlex_audition_recorder_free(BrindlexAuditionRecorder* recorder) noexcept { delete recorder; }

void brindlex_audition_session_free(BrindlexAuditionSession* session) noexcept {
  if (session == nullptr) return;
  // Closing may fail inside the guard, and the handle is deleted afterwards all the same. The
  // handle must not be used by any other call from here on.
  guarded_entry([&] { audition::audition_close(std::move(session->session)); });
  delete session;
}

// Passes the news on to the session and frees nothing: the handle still needs its own free call.
void brindlex_audition_source_retired(BrindlexAuditionSession* session) noexcept {
  if (session == nullptr || session->session == nullptr) return;
  guarded_entry([&] { audition::audition_source_retired(*session->session); });
}

int32_t brindlex_audition_issue_guest_link(BrindlexAuditionSession* session, int32_t allow_daw_midi, char* link,
                                           uint64_t link_length) noexcept {
  // The buffer size is tested before a link is issued, so none is issued that the caller has too
  // little room to receive. A buffer of 1023 bytes returns 0 and the session is not asked.
  if (session == nullptr || session->session == nullptr || link == nullptr || link_length < 1024) return 0;
  return guarded_entry<int32_t>(0, [&]() -> int32_t {
    auto issued = audition::audition_issue_guest_link(*session->session, allow_daw_midi != 0);
    if (!issued) return 0;
    static_cast<void>(copy_cut_text(*issued, link, static_cast<std::size_t>(link_length)));
    return 1;
  });
}

// Active means alive and with a guest. A live session that nobody has joined gives 1 from the
// is_alive call and 0 here.
int32_t brindlex_audition_is_active(BrindlexAuditionSession* session) noexcept {
  if (session == nullptr || session->session == nullptr) return 0;
  return audition::audition_is_alive(*session->session) && audition::audition_has_guest(*session->session) ? 1 : 0;
}

int32_t brindlex_audition_is_alive(BrindlexAuditionSession* session) noexcept {
  if (session == nullptr || session->session == nullptr) return 0;
  return audition::audition_is_alive(*session->session) ? 1 : 0;
}

// Returns nothing, so the caller cannot tell a skipped call from a written one: with a null or
// emptied handle the buffer keeps its old content. Clear it beforehand.
void brindlex_audition_page_url(BrindlexAuditionSession* session, char* url, uint64_t url_length) noexcept {
  if (session == nullptr || session->session == nullptr || url == nullptr || url_length == 0) return;
  static_cast<void>(copy_cut_text(session->session->page_url(), url, static_cast<std::size_t>(url_length)));
}

// First step of the proposal exchange: the number returned here is what the take_state and reply
// calls expect. 0 also stands for a missing session or a failure.
uint64_t brindlex_audition_pending_proposal(BrindlexAuditionSession* session) noexcept {
  if (session == nullptr || session->session == nullptr) return 0;
  return guarded_entry<uint64_t>(0, [&] { return audition::audition_pending_proposal(session->session->shared()); });
}

// Null when the session has no state for that proposal number. Otherwise the bytes are moved into
// a new object that the caller owns. Taking the state does not answer the proposal; that is the
// reply call's part.
brindlex_owned_bytes* brindlex_audition_take_state(BrindlexAuditionSession* session, uint64_t proposal) noexcept {
  if (session == nullptr || session->session == nullptr) return nullptr;
  return guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    auto state = audition::audition_proposed_state(session->session->shared(), proposal);
    if (!state) return nullptr;
    return new brindlex_owned_bytes{std::move(*state)};
  });
}

// A null or unreadable detail reaches the session as nullopt, and the proposal is still answered.
void brindlex_audition_reply(BrindlexAuditionSession* session, uint64_t proposal, const char* detail) noexcept {
  if (session == nullptr || session->session == nullptr) return;
  guarded_entry([&] { audition::audition_answer_proposal(session->session->shared(), proposal, readable(detail)); });
}

BrindlexMidiStation* brindlex_audition_station_open(const char* instance_identity, const char* track_audio_identity) noexcept {
  return guarded_entry<BrindlexMidiStation*>(nullptr, [&]() -> BrindlexMidiStation* {
    auto instance = core::abi_text_argument(instance_identity);
    if (!instance) return nullptr;
    std::optional<std::string> track;
    // Null means that no track identity is given and is accepted. A track text that is present but
    // unreadable fails the whole open, so a bad identity is not mistaken for a missing one.
    if (track_audio_identity != nullptr) {
      auto read = core::abi_text_argument(track_audio_identity);
      if (!read) return nullptr;
      track = std::string(*read);
    }
    auto runtime_directory = core::runtime_dir_resolve();
    if (!runtime_directory) return nullptr;
    auto station = std::make_shared<audition::MidiStation>();
    audition::ProviderSettings settings{*runtime_directory, std::string(*instance), std::move(track),
                                        core::daemon_provider_locate(*runtime_directory),
                                        brindlex::platform::current_process_id()};
    // The provider receives a copy of the shared pointer, so the station exists before the
    // provider starts. If the start fails, the local references go and nothing is left for the
    // caller to free.
    auto provider = audition::MidiStationProvider::start(std::move(settings), station);
    if (!provider) return nullptr;
    return new BrindlexMidiStation{std::move(station), std::move(*provider)};
  });
}

void brindlex_audition_station_free(BrindlexMidiStation* station) noexcept { delete station; }

int32_t brindlex_audition_station_take_prompt(BrindlexMidiStation* station, char* prompt, uint64_t prompt_length) noexcept {
  // Tested before the prompt is taken, so a call with too small a buffer leaves the waiting prompt
  // in the station for a later call.
  if (station == nullptr || prompt == nullptr || prompt_length < 2048) return 0;
  return guarded_entry<int32_t>(0, [&]() -> int32_t {
    auto taken = station->station->take_prompt();
    if (!taken) return 0;
    static_cast<void>(copy_cut_text(audition::station_prompt_to_json(*taken), prompt,
                                    static_cast<std::size_t>(prompt_length)));
    return 1;
  });
}

// 0 covers a null station, an unreadable ticket and a refusal by the station; the caller cannot
// tell them apart.
int32_t brindlex_audition_station_accept(BrindlexMidiStation* station, const char* ticket) noexcept {
  if (station == nullptr) return 0;
  const auto read = readable(ticket);
  if (!read) return 0;
  return guarded_entry<int32_t>(0, [&] { return station->station->accept(*read) ? 1 : 0; });
}

// Ends a ticket with either a page link or an error text, never both. An error wins over a link
// given with it. An unreadable ticket resolves nothing, as there is no prompt to match it to.
void brindlex_audition_station_resolve(BrindlexMidiStation* station, const char* ticket, const char* link,
                                       const char* error) noexcept {
  if (station == nullptr) return;
  const auto read = readable(ticket);
  if (!read) return;
  guarded_entry([&] {
    if (error != nullptr) {
      // Error text that cannot be read still ends the ticket as failed, with a general message in
      // its place.
      const auto text = readable(error);
      station->station->resolve(*read, std::nullopt, text ? *text : std::string_view("Audition unavailable"));
      return;
    }
    auto page = core::abi_text_argument(link);
    // With no error given, a bad link becomes the failure. If link and error are both null, the
    // ticket resolves with "Missing audition argument".
    if (!page) {
      station->station->resolve(*read, std::nullopt, page.error());
      return;
    }
    station->station->resolve(*read, *page, std::nullopt);
  });
}

void brindlex_audition_station_cancel(BrindlexMidiStation* station) noexcept {
  if (station == nullptr) return;
  guarded_entry([&] { station->station->cancel(); });
}

// False is also the answer for a null station or a failure, so it does not prove that the station
// is still running.
bool brindlex_audition_station_cancelled(BrindlexMidiStation* station) noexcept {
  if (station == nullptr) return false;
  return guarded_entry<bool>(false, [&] { return station->station->cancelled(); });
}

uint32_t brindlex_audition_station_host_transport(BrindlexMidiStation* station, uint8_t transport, int32_t monitor,
                                                  uint8_t flag) noexcept {
  if (station == nullptr) return 0;
  return guarded_entry<uint32_t>(0, [&] { return station->station->host_transport(transport, monitor, flag); });
}

// A null sample is passed on as null, not replaced by a sample of zeros, so the station can tell
// the two apart.
int32_t brindlex_audition_station_music_status(BrindlexMidiStation* station, const BrindlexStationMusicSample* sample,
                                               uint32_t own_generation) noexcept {
  if (station == nullptr) return 0;
  return guarded_entry<int32_t>(0, [&]() -> int32_t {
    std::optional<audition::StationMusicSample> copied;
    if (sample != nullptr) {
      copied = audition::StationMusicSample{sample->block,  sample->generation, sample->sent,   sample->incoming,
                                            sample->frames, sample->peak_ppm,   sample->rms_ppm};
    }
    // The pointer refers to the local copy and is valid only during this call.
    return station->station->music_status(copied ? &*copied : nullptr, own_generation) ? 1 : 0;
  });
}

// Rebuilds the preview record from plain integers. Each 64-bit note value goes through
// decode_held_notes, and any nonzero flag byte counts as true.
void brindlex_audition_station_note_status(BrindlexMidiStation* station, uint32_t received, uint64_t live_notes,
                                           uint32_t captured, uint64_t phrase_notes, uint8_t capturing, uint8_t fresh,
                                           uint32_t age_ms) noexcept {
  if (station == nullptr) return;
  guarded_entry([&] {
    brindlex::plugin_bridge::NotePreview preview;
    preview.received = received;
    preview.live = audition::decode_held_notes(live_notes);
    preview.captured = captured;
    preview.phrase = audition::decode_held_notes(phrase_notes);
    preview.capturing = capturing != 0;
    preview.fresh = fresh != 0;
    preview.age_ms = age_ms;
    station->station->note_status(preview);
  });
}

// Text that is null or unreadable does not stop the replay state from being synced; the station
// then receives an empty string. Readable text is copied, so the caller's buffer is free
// afterwards.
int32_t brindlex_audition_station_sync_replay(BrindlexMidiStation* station, int32_t replay_state,
                                              const char* status_text) noexcept {
  if (station == nullptr) return 0;
  return guarded_entry<int32_t>(0, [&] {
    const auto text = readable(status_text);
    return static_cast<int32_t>(station->station->sync_replay(replay_state, std::string(text.value_or(""))));
  });
}

uint64_t brindlex_audition_station_take_pattern(BrindlexMidiStation* station, BrindlexStationPattern* output,
                                                uint32_t playing_lease, uint32_t ended_lease) noexcept {
  if (station == nullptr) return 0;
  return guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    // Without an output record the station still receives both leases, and its answer is returned.
    if (output == nullptr) return station->station->take_pattern(nullptr, playing_lease, ended_lease);
    // make_unique value-initialises the record. The copy below runs whatever lease comes back, so
    // the caller's record is overwritten even when the station filled nothing in.
    auto pattern = std::make_unique<audition::StationPattern>();
    const uint64_t lease = station->station->take_pattern(pattern.get(), playing_lease, ended_lease);
    // Copies the whole record as bytes, which holds only because of the size and offset checks at
    // the top.
    std::memcpy(static_cast<void*>(output), pattern.get(), sizeof(BrindlexStationPattern));
    return lease;
  });
}

void brindlex_audition_station_report_playback(BrindlexMidiStation* station,
                                               const BrindlexStationPlaybackReport* report) noexcept {
  if (station == nullptr) return;
  guarded_entry([&] {
    // A null report is passed on as null, so the station learns that there is no playback to
    // report.
    if (report == nullptr) return station->station->report_playback(nullptr);
    const audition::StationPlaybackReport copied{report->lease,      report->sequence, report->position,
                                                 report->window_start, report->window_end, report->tempo,
                                                 report->playing};
    station->station->report_playback(&copied);
  });
}

uint64_t brindlex_audition_station_take_record_command(BrindlexMidiStation* station, int32_t take) noexcept {
  if (station == nullptr) return 0;
  return guarded_entry<uint64_t>(0, [&] { return station->station->take_record_command(take != 0); });
}

void brindlex_audition_station_deliver_recording(BrindlexMidiStation* station, uint32_t record_id,
                                                 const BrindlexStationRecordedEvent* events, uint32_t event_count,
                                                 double length_beats, double tempo, uint8_t overflow) noexcept {
  if (station == nullptr) return;
  guarded_entry([&] {
    // A null event pointer counts as exceeded even with a count of 0, so an empty recording must
    // come with a valid pointer.
    const bool exceeded = events == nullptr || event_count > audition::kStationRecordedEventLimit || overflow != 0;
    std::vector<audition::StationRecordedEvent> converted;
    // When exceeded, no event is read and the list stays empty, but the recording is still
    // delivered under its id. Ten events with overflow set arrive as an empty list and exceeded
    // true, not as a partial take.
    if (!exceeded) {
      converted.reserve(event_count);
      for (uint32_t index = 0; index < event_count; ++index) {
        converted.push_back({events[index].beat, events[index].data[0], events[index].data[1], events[index].data[2]});
      }
    }
    station->station->deliver_recording(record_id, converted, exceeded, length_beats, tempo);
  });
}

}  // extern "C"

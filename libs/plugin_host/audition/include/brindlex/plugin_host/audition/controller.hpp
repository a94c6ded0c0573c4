#pragma once
// The audition controller: the one worker that owns the private copy of the hosted synth during a
// private audition, on its own thread ("brindlex-private-audition"), which is also the private
// copy's CLAP main thread. It loads the copy, restores the live synth's state into it, opens the
// drafts store and starts private playback; then every 5 ms it follows the copy's parameters, gives
// it its main-thread time, watches the renderer, captures or follows the DAW's MIDI, runs one page
// command and, at most every 100 ms, publishes the status object the page shows.
//
// Private playback hands the copy's processor and the capture writer to the renderer and takes
// them back: the processor is never on both sides. A draft load that fails twice keeps the old
// sound in memory as the recovery sound; playback, editing and proposing wait for a save or a load.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/audition/ingress.hpp"
#include "brindlex/plugin_host/audition/phrase.hpp"
#include "brindlex/plugin_host/audition/session_shared.hpp"
#include "brindlex/plugin_host/audition/setup_error.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr char kPrivateAuditionKey[] = "private-audition";
inline constexpr char kControllerThreadName[] = "brindlex-private-audition";
inline constexpr std::size_t kParameterPageItems = 48;
inline constexpr std::uint64_t kParameterPageOffsetLimit = 16'384;
inline constexpr std::size_t kParameterQueryLimit = 128;

inline constexpr char kNeedsNoteInput[] =
    "Private MIDI audition requires a synth with a note input. Effects need audio-input capture, which is not "
    "supported here.";
inline constexpr char kDraftReady[] = "Private draft ready. Capture a MIDI phrase, then choose Loop phrase and Listen privately.";
inline constexpr char kInvalidDraftParameter[] = "Invalid or busy draft parameter";
inline constexpr char kDraftAudioUnavailable[] = "Draft audio is unavailable. Restore playback before editing.";
inline constexpr char kUnknownPlaybackChoice[] = "Unknown playback choice";
inline constexpr char kAudioWriterUnavailable[] = "Private audio writer unavailable";
inline constexpr char kRecoveryHeld[] =
    "Draft restoration failed. Save the retained recovery sound or load a known saved draft before playback.";
inline constexpr char kRecoveryBeforePropose[] =
    "Restore the draft before proposing it; its recovery sound can still be saved.";

// Which plugin the private copy is, the live synth's state it starts from and where its drafts live.
struct AuditionSource {
  std::string bundle_path;
  std::string plugin_id;
  std::vector<std::uint8_t> state;
  std::filesystem::path library_directory;
};

// One kept parameter of a page: its slot in the full list and its entry.
struct AuditionParameterRef {
  std::uint64_t slot = 0;
  const nested_clap::NestedParameterEntry* parameter = nullptr;
};
// Appends the items of `kept[start, start + count)`: members in ascending byte order, "value" the
// slot's current value (null when not finite, or beyond `values`).
void audition_parameter_list_to_json(std::span<const AuditionParameterRef> kept, std::size_t start, std::size_t count,
                                     std::span<const float> values, json::Value::Array& items);
// The page of the parameters whose lower-cased name holds the lower-cased query: "total" counts
// them all, "items" holds at most 48 from `offset` on. A value beyond `values` is null.
[[nodiscard]] base::Result<json::Value, AuditionRefusal> audition_parameters_page(
    std::span<const nested_clap::NestedParameterEntry> entries, std::span<const float> values, std::uint64_t offset,
    std::string_view query);

// Four beats at 120 BPM: C4, E4, G4 and C5, each from beat k to k + 0.75.
[[nodiscard]] Phrase audition_test_phrase();

// What the controller thread is given.
struct AuditionControllerStart {
  AuditionSource source;
  AuditionIngress ingress;
  std::optional<outbound::OutboundAudioWriter> audio_writer;
  std::shared_ptr<AuditionCommandQueue> commands;
  std::shared_ptr<AuditionSessionShared> shared;
};

// Start-up, then the loop until the shared stopped flag; the error text of a failed start-up or of
// the final playback stop.
[[nodiscard]] std::optional<std::string> audition_controller_run(AuditionControllerStart start);
// The thread's body: the run, then the clean-up (a failure leaves a status of exactly "state"
// "failed" and "detail"; the listening and armed flags cleared; the capture worker stopped).
void audition_controller_thread(AuditionControllerStart start);
// Starts the thread; thread, with the system's text, when it could not.
[[nodiscard]] base::Result<std::jthread, AuditionSetupError> audition_controller_start(AuditionControllerStart start);

}  // namespace brindlex::plugin_host::audition

#pragma once
// What Murmelin's editor says: the status cycle's state (smoothed meters, the quiet counter, the
// pending take and import) and every caption, hint, notice and review text it derives from the
// engine's status and key map. Pure functions and plain state, so the editor only applies them.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <span>

#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/murmelin_records.h"

namespace brindlex::murmelin::editor {

inline constexpr std::uint32_t kGreen = 0xFF55D6B4;     // success
inline constexpr std::uint32_t kOrange = 0xFFFFAD66;    // warning or failure
inline constexpr std::uint32_t kGreyBlue = 0xFF9CA8BC;  // neutral hint

// A line for the notice label: its text and whether it is good news (green) or not (orange).
struct Notice {
  juce::String text;
  bool ok = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The user's message for a status error code.
[[nodiscard]] juce::String statusMessageForCode(std::uint32_t code);
// "C4" for 60, "C-1" for 0; "-" outside 0..127.
[[nodiscard]] juce::String noteName(int note);
// "A4  +12c", or "-" without a confident pitch.
[[nodiscard]] juce::String pitchText(const MurmelinStatus& status);

struct RecordLine {
  juce::String caption;  // the Record button
  bool enabled = true;
  juce::String state;    // the state line under the control row
};
[[nodiscard]] RecordLine recordLine(const MurmelinStatus& status, bool bank_loaded);

[[nodiscard]] juce::String meterCaption(bool output_limited);

// The status cycle's own fields, touched on the message thread only.
class StatusCycle {
 public:
  static constexpr float kQuietDb = -50.0f;
  static constexpr int kIdleTicks = 31;  // about one second of 33 ms ticks
  static constexpr int kMaxQuietTicks = 300;

  // The start of every input refresh: what the status says about the bank and the capture.
  void observe(const MurmelinStatus& status) noexcept;
  // Falls by 2 dB a tick and jumps up at once; counts quiet ticks.
  void smoothMeters(float input_db, float output_db) noexcept;
  [[nodiscard]] juce::String inputHint(bool input_clipped, float pitch_confidence) const;
  [[nodiscard]] bool busy() const noexcept { return recording || analysing; }

  // Once the state is 3 or 4: the pending take's and the pending import's outcomes (each once).
  [[nodiscard]] std::optional<Notice> takeOutcome(const MurmelinStatus& status);
  [[nodiscard]] std::optional<Notice> importOutcome(const MurmelinStatus& status);

  bool bankLoaded = false;
  bool recording = false;
  bool analysing = false;
  std::int32_t lastState = -1;
  float shownInputDb = -120.0f;
  float shownOutputDb = -120.0f;
  int quietTicks = 0;
  bool takePending = false;
  std::uint32_t takeStartRegions = 0;
  bool importPending = false;
  std::uint64_t lastBankGeneration = 0;
  juce::String bankSummary;
};

// "<regions> captured regions | <r> recorded notes | <g> generated notes[ | <c> notes to check]".
[[nodiscard]] juce::String bankSummaryText(std::span<const KeySummary> keys, std::uint32_t region_count);
// Asks for the nearest missing note around C4, else the weakest low-quality key, else says all is mapped.
[[nodiscard]] juce::String coachText(std::span<const KeySummary> keys);
// "C4 - check", "C4 - recorded" or "C4 - generated".
[[nodiscard]] juce::String reviewKeyItemText(const KeySummary& key);

// ---- take review ---------------------------------------------------------------------------------
[[nodiscard]] juce::String layerName(int layer);
// The first low-quality key, else the first recorded one, else the first; -1 for an empty map.
[[nodiscard]] int pickReviewKey(std::span<const KeySummary> keys);
[[nodiscard]] juce::String reviewHeaderText(int key, std::span<const MurmelinKeyTake> takes);
[[nodiscard]] juce::String reviewHintText(std::span<const MurmelinKeyTake> takes);
[[nodiscard]] juce::String takeRowText(int row, const MurmelinKeyTake& take);
// The only included take of its key cannot be excluded.
[[nodiscard]] bool takeToggleEnabled(const MurmelinKeyTake& take, std::span<const MurmelinKeyTake> takes);
[[nodiscard]] juce::String takeToggleTooltip(bool enabled);
inline constexpr int kTakeRows = 12;
inline const char* const kRefusedExcludeHint =
    "This key needs one take. Add another recording before excluding its last take.";

// ---- files ---------------------------------------------------------------------------------------
// The extensions the editor opens and accepts in a drop, without regard to case.
[[nodiscard]] bool isAcceptedFile(const juce::String& path);
[[nodiscard]] bool isInstrumentFile(const juce::File& file);
// The first accepted path of a drop, or empty.
[[nodiscard]] juce::String firstAcceptedPath(const juce::StringArray& paths);
// The instrument name a save gives: the file's name without its extension.
[[nodiscard]] juce::String savedInstrumentName(const juce::File& file);

}  // namespace brindlex::murmelin::editor

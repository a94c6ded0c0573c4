/*
 * Turns the engine's status, keys and takes into the wording the editor shows, and picks which key
 * to review and which files to accept. It draws nothing. Only StatusCycle carries memory between
 * calls: observe and smoothMeters store what inputHint reads, so they should run first, and its
 * pending flags let a finished take or import be reported once. The state numbers mean the same
 * throughout: 1 recording, 2 analysing, 3 ready, 4 failed.
 */
#include "brindlex/murmelin/editor/editor_status.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace brindlex::murmelin::editor {
namespace {

// Halves round away from zero, as everywhere in this instrument.
juce::String rounded(double value) { return juce::String(static_cast<juce::int64>(std::llround(value))); }

constexpr std::array<const char*, 12> kPitchNames{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

}  // namespace

juce::String statusMessageForCode(std::uint32_t code) {
  // Tested before the switch, so all codes from 100 up share this text. recordLine uses the same
  // threshold and must change with it. Codes not listed below, 0 included, get the general
  // message.
  if (code >= 100) return "Capture reached the 60 s limit";
  switch (code) {
    case 1: return "Record at least 150 ms";
    case 2: return "No stable pitched part found";
    case 3: return "Unsupported sample rate";
    case 4: return "Bank reached its 3 minute source limit";
    case 5: return "Imported audio is too short or unavailable";
    case 6: return "Imported audio exceeds the 3 minute limit";
    case 10: return "Could not restore saved bank";
    default: return "Could not build the bank";
  }
}

juce::String noteName(int note) {
  // Negative notes never name a key either.
  if (note < 0 || note > 127) return "-";
  // Note 60 gives index 0 and octave 5 - 1, so "C4". The ends of the range are "C-1" for 0 and
  // "G9" for 127.
  return juce::String(kPitchNames[static_cast<std::size_t>(note % 12)]) + juce::String(note / 12 - 1);
}

juce::String pitchText(const MurmelinStatus& status) {
  // Written as a negated comparison so that a NaN confidence also gives "-"; a plain <= would let
  // it through.
  if (status.detected_note < 0 || !(status.pitch_confidence > 0.25f)) return "-";
  // Only the plus sign is added by hand, as a negative number brings its own. Note 57 at 12.4
  // cents reads "A3  +12c".
  const juce::String sign = status.detected_cents >= 0.0f ? "+" : "";
  return noteName(status.detected_note) + "  " + sign + rounded(status.detected_cents) + "c";
}

RecordLine recordLine(const MurmelinStatus& status, bool bank_loaded) {
  switch (status.state) {
    case 1:
      // The take has hit its limit but the state is still recording, so the button stays enabled:
      // pressing it is what builds the take.
      if (status.error_code >= 100) return {"Build 60 s Take", true, "Capture limit reached"};
      return {"Stop & Build", true, "Recording  " + juce::String(status.capture_seconds, 1) + " s"};
    case 2: return {"Analyzing...", false, "Building " + rounded(status.progress * 100.0) + "%"};
    case 3:
      if (bank_loaded) return {"Add Recording", true, "Instrument ready - play A-G or use MIDI"};
      return {"Record Voice", true, "Record a phrase or import an audio file"};
    case 4: return {"Record Again", true, statusMessageForCode(status.error_code)};
    default: return {"Record Voice", true, "Record a phrase or import an audio file"};
  }
}

juce::String meterCaption(bool output_limited) {
  return output_limited ? "Output limited - lower Output in Advanced"
                        : "Input peak          Output peak (click to reset clips)";
}

void StatusCycle::observe(const MurmelinStatus& status) noexcept {
  bankLoaded = status.mapped_key_count != 0;
  recording = status.state == 1;
  analysing = status.state == 2;
}

// Peaks show at once and fall by at most 2 dB a call: from -10, an input of -30 shows -12, then
// -14. Quiet time is counted in calls from the smoothed input level, so both depend on how often
// this runs. kMaxQuietTicks stops the counter from overflowing and must not be below kIdleTicks,
// or the idle hint could never appear.
void StatusCycle::smoothMeters(float input_db, float output_db) noexcept {
  shownInputDb = std::max(shownInputDb - 2.0f, input_db);
  shownOutputDb = std::max(shownOutputDb - 2.0f, output_db);
  quietTicks = shownInputDb >= kQuietDb ? 0 : std::min(quietTicks + 1, kMaxQuietTicks);
}

// The order of the tests is the priority: clipping hides everything else, then long silence, then
// low level, then pitch. Low confidence brings the vowel advice only while recording; otherwise it
// ends at the plain "Input detected".
juce::String StatusCycle::inputHint(bool input_clipped, float pitch_confidence) const {
  if (input_clipped) return "Input clipped - lower your input level";
  if (quietTicks >= kIdleTicks) {
    return bankLoaded && !recording ? "Input idle - your instrument is ready to play"
                                    : "No clear input - check your track's audio routing";
  }
  if (shownInputDb < -36.0f) return "Input is quiet - move closer or raise input level";
  if (pitch_confidence < 0.25f && recording) return "Input detected - try a sustained vowel";
  if (pitch_confidence >= 0.25f) return "Pitch confidence: " + rounded(pitch_confidence * 100.0) + "%";
  return "Input detected";
}

std::optional<Notice> StatusCycle::takeOutcome(const MurmelinStatus& status) {
  // While the engine is still recording or analysing, the flag stays set and the question is asked
  // again on the next call.
  if (!takePending || (status.state != 3 && status.state != 4)) return std::nullopt;
  // Cleared before the result is chosen, so one take yields one notice, whether it succeeded or
  // not.
  takePending = false;
  if (status.state == 4) return Notice{statusMessageForCode(status.error_code), false};
  // takeStartRegions must hold the count from before the take. With 12 then and 15 now, the notice
  // reports 3 new regions; an equal or smaller count goes to the advice below.
  if (status.region_count > takeStartRegions) {
    return Notice{"Take added - " + juce::String(status.region_count - takeStartRegions) + " new note regions. Ready to play.", true};
  }
  return Notice{"No extra note regions detected. Try a clearer or longer note.", false};
}

// Works like takeOutcome but on its own flag, so neither uses up the other's result.
std::optional<Notice> StatusCycle::importOutcome(const MurmelinStatus& status) {
  if (!importPending || (status.state != 3 && status.state != 4)) return std::nullopt;
  importPending = false;
  if (status.state == 3) return Notice{"Audio imported. Instrument ready.", true};
  return Notice{statusMessageForCode(status.error_code), false};
}

juce::String bankSummaryText(std::span<const KeySummary> keys, std::uint32_t region_count) {
  int recorded = 0;
  int generated = 0;
  int to_check = 0;
  // A key counts as either recorded or generated, never both, while the check count overlaps the
  // two. Ten keys with four recorded and two of low quality read as 4 recorded, 6 generated and 2
  // to check.
  for (const KeySummary& key : keys) {
    (key.has_recorded != 0 ? recorded : generated) += 1;
    if (key.low_quality != 0) ++to_check;
  }
  juce::String text = juce::String(region_count) + " captured regions | " + juce::String(recorded) + " recorded notes | " +
                      juce::String(generated) + " generated notes";
  if (to_check > 0) text << " | " << to_check << " notes to check";
  return text;
}

juce::String coachText(std::span<const KeySummary> keys) {
  // Also guards the end of the function, where weakest is dereferenced and must have been set by
  // at least one key.
  if (keys.empty()) return {};
  std::array<bool, 128> mapped{};
  for (const KeySummary& key : keys) {
    if (key.key < 128) mapped[key.key] = true;
  }
  // Searches outwards from middle C, the lower note first: 60, 59, 61, 58, 62 and so on to 36 and
  // 84, which stays inside the table. If 60 to 62 are mapped and 59 is not, the advice is "B3".
  for (int distance = 0; distance <= 24; ++distance) {
    for (const int note : {60 - distance, 60 + distance}) {
      if (!mapped[static_cast<std::size_t>(note)]) return "For more coverage, sing " + noteName(note);
    }
  }
  const KeySummary* weakest = nullptr;
  float weakest_score = 0.0f;
  for (const KeySummary& key : keys) {
    // Keys of good quality get 2.0 so that they lose to a flagged key, which relies on best_score
    // staying below 2. Among flagged keys the lowest score wins, and the first one on a tie.
    const float score = key.low_quality != 0 ? key.best_score : 2.0f;
    if (weakest == nullptr || score < weakest_score) {
      weakest = &key;
      weakest_score = score;
    }
  }
  if (weakest->low_quality != 0) return "For better quality, sing " + noteName(weakest->key);
  return "Keyboard mapped automatically";
}

juce::String reviewKeyItemText(const KeySummary& key) {
  // The quality flag outranks the origin, so a recorded key with low quality reads "C4 - check".
  const char* kind = key.low_quality != 0 ? " - check" : key.has_recorded != 0 ? " - recorded" : " - generated";
  return noteName(key.key) + kind;
}

juce::String layerName(int layer) {
  switch (layer) {
    case 0: return "Any";
    case 1: return "Soft";
    case 2: return "Medium";
    default: return "Loud";
  }
}

// Prefers the first key that needs checking, then the first recorded one, then simply the first.
// With no keys it returns -1, which reviewHeaderText turns into its prompt to select a key.
int pickReviewKey(std::span<const KeySummary> keys) {
  for (const KeySummary& key : keys) {
    if (key.low_quality != 0) return key.key;
  }
  for (const KeySummary& key : keys) {
    if (key.has_recorded != 0) return key.key;
  }
  return keys.empty() ? -1 : keys.front().key;
}

namespace {
int includedCount(std::span<const MurmelinKeyTake> takes) {
  return static_cast<int>(std::ranges::count_if(takes, [](const MurmelinKeyTake& t) { return t.enabled != 0; }));
}
}  // namespace

juce::String reviewHeaderText(int key, std::span<const MurmelinKeyTake> takes) {
  if (key < 0) return "Select a mapped key";
  return noteName(key) + "  |  " + juce::String(includedCount(takes)) + "/" + juce::String(takes.size()) + " takes included";
}

juce::String reviewHintText(std::span<const MurmelinKeyTake> takes) {
  if (takes.empty()) return "Choose a recorded or generated note above to review its takes.";
  if (includedCount(takes) == 1) return "One take must stay included on this key. Add a recording for more options.";
  return "Listen to each take. Exclude it from this key, or restore it any time.";
}

juce::String takeRowText(int row, const MurmelinKeyTake& take) {
  const juce::String separator = "  |  ";
  // Only a take not recorded on this key names its source note.
  const juce::String origin = take.recorded != 0 ? juce::String("Recorded") : "From " + noteName(take.source_note);
  return "Take " + juce::String(row + 1) + separator + origin + separator + layerName(take.layer) + separator +
         (take.has_loop != 0 ? "Auto-loop" : "One-shot") + separator + juce::String(take.seconds, 2) + " s";
}

bool takeToggleEnabled(const MurmelinKeyTake& take, std::span<const MurmelinKeyTake> takes) {
  // Locks just the last included take, so a key cannot lose them all. With three takes and one
  // included, that one is locked while the other two can still be switched on.
  return !(take.enabled != 0 && includedCount(takes) == 1);
}

juce::String takeToggleTooltip(bool enabled) {
  return enabled ? "Reversible. Affects this key only; generated notes keep their own copies."
                 : "Only take for this key. Add another recording before excluding it.";
}

bool isAcceptedFile(const juce::String& path) {
  // The folder part is dropped first, so a dot in a folder name is not taken for an extension:
  // "/a.wav/take" is refused, while "/x/Take.WAV" is accepted. Only the name is judged; the file
  // is not opened.
  const juce::String name = path.fromLastOccurrenceOf("/", false, false);
  const juce::String extension = name.containsChar('.') ? name.fromLastOccurrenceOf(".", true, false).toLowerCase() : juce::String();
  return extension == ".mmz" || extension == ".wav" || extension == ".wave" || extension == ".aif" || extension == ".aiff";
}

bool isInstrumentFile(const juce::File& file) { return file.getFileExtension().equalsIgnoreCase(".mmz"); }

// The first match in the given order wins and later ones are ignored. An empty string means that
// nothing was acceptable.
juce::String firstAcceptedPath(const juce::StringArray& paths) {
  for (const juce::String& path : paths) {
    if (isAcceptedFile(path)) return path;
  }
  return {};
}

juce::String savedInstrumentName(const juce::File& file) { return file.getFileNameWithoutExtension(); }

}  // namespace brindlex::murmelin::editor

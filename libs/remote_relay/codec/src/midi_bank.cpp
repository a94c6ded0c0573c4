/*
 * Converts MIDI bank commands and replies to and from JSON and checks that their contents are
 * within limits. The decoders and the encoders that return text or a value all use kRelayRules, so
 * both directions follow one set of rules, while the overloads that take a writer add to output
 * the caller has already begun. The two top-level checks visit the variant and apply the small
 * predicates to the alternative it holds. They answer with a bool alone, so the failing rule is
 * not reported.
 */
#include "brindlex/remote_relay/midi_bank.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/overloaded.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

namespace {

using base::Overloaded;

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool pattern_valid(const plugin_bridge::MidiPattern& pattern) {
  return plugin_bridge::midi_pattern_validate(pattern).has_value();
}

// Pages count from 0, so even an empty listing needs pages to be at least 1. The highest total
// accepted, 1200012, equals 100001 pages of 12 entries, which matches the pages 0 to 100000 that
// List and Browse may request.
bool listing_valid(const std::string& project_name, const std::vector<MidiBankEntry>& entries, std::uint32_t total,
                   std::uint32_t page, std::uint32_t pages) {
  if (!midi_title_valid(project_name) || entries.size() > 12) return false;
  if (!std::all_of(entries.begin(), entries.end(), midi_bank_entry_check)) return false;
  return pages >= 1 && page < pages && total < 1200013;
}

// A missing level passes. NaN and infinities are refused, and both ends of the range are allowed.
bool dbfs_valid(const std::optional<double>& level) {
  return !level || (std::isfinite(*level) && *level >= -160.0 && *level <= 19.0);
}

}  // namespace

// The limit of 160 is in bytes, so a title outside ASCII has room for fewer characters.
bool midi_title_valid(std::string_view text) {
  return text.size() <= 160 && !base::is_blank(text) && !base::contains_control(text);
}

// Entry ids must be lower case, whereas revisions below accept either case.
bool midi_entry_id_valid(std::string_view text) { return base::is_hex_text(text, 32, base::HexCase::lower_only); }

bool midi_revision_valid(std::string_view text) { return base::is_hex_text(text, 64, base::HexCase::either); }

bool midi_pitches_distinct(const std::vector<std::uint8_t>& pitches) {
  std::array<bool, 128> seen{};
  for (const std::uint8_t pitch : pitches) {
    // The range test must come first, because seen has only 128 slots. For 60, 64, 60 the third
    // pitch finds its slot already set and the check fails. An empty list passes, so Probe tests
    // for that itself.
    if (pitch > 127 || seen[pitch]) return false;
    seen[pitch] = true;
  }
  return true;
}

base::Result<MidiBankCommand, json::DecodeError> midi_bank_command_decode(std::string_view text) {
  return json::from_nested_json<MidiBankCommand>(text, json::kRelayRules);
}

bool midi_bank_command_check(const MidiBankCommand& command) {
  // Every command needs a request id, whatever its kind, so this is settled once before the visit.
  if (midi_bank_command_request(command).is_nil()) return false;
  using namespace bank_command;
  // There is no catch-all lambda, so a new kind of command fails to compile until it is given a
  // rule here.
  return std::visit(
      Overloaded{
          [](const List& list) { return list.query.size() <= 160 && list.page <= 100000; },
          [](const Browse& browse) {
            // known may be empty; if it is given, it must be a full revision.
            return browse.query.size() <= 160 && browse.page <= 100000 &&
                   (browse.known.empty() || midi_revision_valid(browse.known));
          },
          [](const Rename& rename) {
            // The new title may not begin or end with white space, but expected is not held to
            // that: " Intro" passes as expected and fails as title.
            return midi_entry_id_valid(rename.entry) && midi_title_valid(rename.expected) &&
                   midi_title_valid(rename.title) && base::trim_white_space(rename.title) == rename.title;
          },
          [](const Load& load) { return midi_entry_id_valid(load.entry); },
          [](const Save& save) { return midi_title_valid(save.title) && pattern_valid(save.pattern); },
          [](const Record& record) {
            return !record.capture.is_nil() &&
                   one_of(record.operation, {"start", "finish", "cancel", "status", "keepalive"});
          },
          [](const NoteContext&) { return true; },
          [](const Probe& probe) {
            // Channels are numbered 1 to 16. Velocity starts at 1 because a MIDI note-on with
            // velocity 0 acts as a note-off.
            return midi_revision_valid(probe.revision) && !probe.pitches.empty() && probe.pitches.size() <= 8 &&
                   probe.channel >= 1 && probe.channel <= 16 && probe.velocity >= 1 && probe.velocity <= 127 &&
                   midi_pitches_distinct(probe.pitches);
          },
          [](const Audition& audition) {
            return midi_revision_valid(audition.revision) &&
                   plugin_bridge::midi_pattern_validate_playable(audition.pattern).has_value();
          },
          [](const Transport&) { return true; },
          [](const Status&) { return true; },
      },
      command);
}

void midi_bank_command_encode(const MidiBankCommand& command, json::Writer& writer) { json::write(writer, command); }

std::string midi_bank_command_encode(const MidiBankCommand& command) {
  return json::to_json(command, json::kRelayRules);
}

json::Value midi_bank_command_to_map(const MidiBankCommand& command) {
  return json::to_value(command, json::kRelayRules);
}

// Returns a reference into the command, so it must not be used after the command is gone. The
// lambda spells out its return type to avoid returning a copy, and every alternative must have a
// request member.
const base::Uuid& midi_bank_command_request(const MidiBankCommand& command) {
  return std::visit([](const auto& action) -> const base::Uuid& { return action.request; }, command);
}

base::Result<MidiBankReply, json::DecodeError> midi_bank_reply_decode(std::string_view text) {
  return json::from_nested_json<MidiBankReply>(text, json::kRelayRules);
}

void midi_bank_reply_encode(const MidiBankReply& reply, json::Writer& writer) { json::write(writer, reply); }

std::string midi_bank_reply_encode(const MidiBankReply& reply) { return json::to_json(reply, json::kRelayRules); }

// Keeping created_at below 2^53 means a JSON reader that stores numbers as doubles still gets it
// exactly.
bool midi_bank_entry_check(const MidiBankEntry& entry) {
  return midi_entry_id_valid(entry.id) && midi_title_valid(entry.title) &&
         entry.created_at < (std::uint64_t{1} << 53) && entry.bpm >= 40 && entry.bpm <= 240 &&
         entry.note_count <= 128;
}

bool note_labels_valid(const std::vector<NoteLabel>& labels) {
  return labels.size() <= 32 && std::all_of(labels.begin(), labels.end(), [](const NoteLabel& label) {
           return midi_title_valid(label.label) && midi_title_valid(label.patch) && label.pitch <= 127 &&
                  label.channel >= 1 && label.channel <= 16;
         });
}

// Repeated pitches are allowed here, unlike in Probe. The three last values are tested separately,
// so one may be present without the others.
bool recent_notes_valid(const RecentNotes& recent) {
  const bool pitches = recent.pitches.size() <= 8 &&
                       std::all_of(recent.pitches.begin(), recent.pitches.end(), [](std::uint8_t p) { return p <= 127; });
  return pitches && recent.age_ms <= 60000 && (!recent.last_pitch || *recent.last_pitch <= 127) &&
         (!recent.last_channel || (*recent.last_channel >= 1 && *recent.last_channel <= 16)) &&
         (!recent.last_velocity || (*recent.last_velocity >= 1 && *recent.last_velocity <= 127));
}

// At least one observation is required, and the maximum of 8 equals the number of pitches a Probe
// may ask for.
bool note_observations_valid(const std::vector<NoteObservation>& observations) {
  if (observations.empty() || observations.size() > 8) return false;
  return std::all_of(observations.begin(), observations.end(), [](const NoteObservation& observation) {
    return (!observation.pitch || *observation.pitch <= 127) &&
           one_of(observation.outcome, {"not_confirmed", "output_detected", "active_baseline", "concurrent_midi",
                                        "no_audio_evidence", "no_output_detected"}) &&
           dbfs_valid(observation.baseline_dbfs) && dbfs_valid(observation.peak_dbfs) &&
           dbfs_valid(observation.rms_dbfs);
  });
}

bool midi_bank_reply_check(const MidiBankReply& reply) {
  using namespace bank_reply;
  return std::visit(
      Overloaded{
          [](const Pending&) { return true; },
          [](const Unavailable&) { return true; },
          [](const RenameConflict&) { return true; },
          [](const Transport&) { return true; },
          [](const Listed& listed) {
            // Listed and Page share the same listing rules; Page must carry a valid stamp as well.
            return listing_valid(listed.project_name, listed.entries, listed.total, listed.page, listed.pages);
          },
          [](const Page& page) {
            return midi_revision_valid(page.stamp) &&
                   listing_valid(page.project_name, page.entries, page.total, page.page, page.pages);
          },
          [](const Unchanged& unchanged) { return midi_revision_valid(unchanged.stamp); },
          [](const Loaded& loaded) { return midi_bank_entry_check(loaded.entry) && pattern_valid(loaded.pattern); },
          [](const Saved& saved) { return midi_bank_entry_check(saved.entry); },
          [](const Renamed& renamed) { return midi_bank_entry_check(renamed.entry); },
          [](const Record& record) {
            if (!one_of(record.state, {"ready", "queued", "capturing", "cancelled", "unavailable"})) return false;
            if (record.message.size() > 256) return false;
            // A pattern may accompany only the state "ready", though "ready" without one also
            // passes. A "queued" reply with a pattern is refused even if the pattern itself is
            // valid.
            return !record.pattern || (record.state == "ready" && pattern_valid(*record.pattern));
          },
          [](const NoteContext& context) {
            return midi_revision_valid(context.revision) && note_labels_valid(context.labels) &&
                   (!context.recent || recent_notes_valid(*context.recent));
          },
          [](const Measured& measured) {
            return midi_revision_valid(measured.revision) && note_observations_valid(measured.observations);
          },
          [](const MusicError& error) {
            // The code must match one of these exactly, so a new code has to be added here before
            // a reply carrying it can pass.
            return one_of(error.code, {"busy", "cancelled", "unavailable", "rate_limited", "track_changed",
                                       "not_confirmed", "no_audio_evidence", "host_update_required"});
          },
      },
      reply);
}

}  // namespace brindlex::remote_relay

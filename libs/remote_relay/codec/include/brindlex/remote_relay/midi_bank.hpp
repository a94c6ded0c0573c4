/*
 * Defines the requests a guest can make about stored MIDI patterns and the answers the controller
 * can give, and binds each C++ struct to its JSON shape. Decoding settles only the shape; the
 * check functions judge the values, so a decoded command or reply still has to pass its check
 * before it moves on. A checked command can be written as record text, to recognise a repeat, or
 * turned into a map for the controller, and a reply travels the opposite way. The two sets sit in
 * separate namespaces because Record, NoteContext and Transport name a struct in each. A struct,
 * its description and its variant entry have to change together.
 */
#pragma once
// A guest's MIDI bank commands and the controller's replies to them, with the records the replies
// carry and the checks a command passes before it is passed on and a reply before it is kept or
// handed to a guest. The relay only checks, forwards and answers; the controller does the work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"

namespace brindlex::remote_relay {

// ---- text rules ------------------------------------------------------------------------------------

// A bank text (titles, project names, patches, labels): at most 160 bytes as given, something left
// once Unicode white space is trimmed from both ends, and no code point below 32 or from 127 to 159.
bool midi_title_valid(std::string_view text);
// The id of a bank entry: exactly 32 lower-case hexadecimal digits.
bool midi_entry_id_valid(std::string_view text);
// A revision or stamp: exactly 64 hexadecimal digits of either case.
bool midi_revision_valid(std::string_view text);
// At most 127 each, and none twice.
bool midi_pitches_distinct(const std::vector<std::uint8_t>& pitches);

// ---- commands --------------------------------------------------------------------------------------

namespace bank_command {

// Like each command here it starts with `request`, which midi_bank_command_request relies on being
// present in whichever alternative is held. A new command needs that member too.
struct List {
  base::Uuid request;
  std::string query;
  std::uint32_t page = 0;
  friend bool operator==(const List&, const List&) = default;
};
// List with `known` added. The replies show the same split: Listed has no stamp, Page is Listed
// plus a stamp, and Unchanged carries a stamp without any entries.
struct Browse {
  base::Uuid request;
  std::string query;
  std::uint32_t page = 0;
  std::string known;
  friend bool operator==(const Browse&, const Browse&) = default;
};
// The reply set has a status of its own for a conflict, rename_conflict, which has no fields, so
// the entry's present title cannot be read from that answer.
struct Rename {
  base::Uuid request;
  std::string entry;
  std::string expected;
  // A bank text, so midi_title_valid measures it in bytes, not letters: 80 two-byte UTF-8 letters
  // make exactly 160 bytes and fit, while 81 make 162 and do not.
  std::string title;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Load {
  // Names this exchange, not the stored item; `entry` does that. Two loads of one entry under
  // different requests therefore compare unequal and have different fingerprints.
  base::Uuid request;
  std::string entry;
  friend bool operator==(const Load&, const Load&) = default;
};
struct Save {
  base::Uuid request;
  std::string title;
  // The whole pattern travels in the command and so becomes part of its fingerprint: the same
  // request id sent with a changed pattern gives different text.
  plugin_bridge::MidiPattern pattern;
  friend bool operator==(const Save&, const Save&) = default;
};
struct Record {
  base::Uuid request;
  // A second UUID beside `request`. Reading lets the nil value through for either of them, so
  // midi_bank_command_check must run before this one is used as an identity.
  base::Uuid capture;
  // Held as free text rather than an enumeration, so decoding accepts any string here and a limit
  // on the words has to come from the check.
  std::string operation;
  friend bool operator==(const Record&, const Record&) = default;
};
struct NoteContext {
  base::Uuid request;
  // Stays false unless asked for. The NoteContext reply has an optional `recent` record, so a
  // reader of that reply must handle its absence.
  bool recent = false;
  friend bool operator==(const NoteContext&, const NoteContext&) = default;
};
struct Probe {
  base::Uuid request;
  // The revision rule admits hexadecimal digits of either case, but the defaulted comparison works
  // on bytes. The same digits in upper and lower case therefore make two unequal commands with two
  // different fingerprints.
  std::string revision;
  // midi_pitches_distinct states the rule for a pitch list: {60, 64, 60} fails because 60 comes
  // twice, and {60, 128} fails because 128 is above 127.
  std::vector<std::uint8_t> pitches;
  // A byte can hold up to 255, while MIDI has 16 channels and velocities up to 127. The type alone
  // therefore does not keep this field or the next within MIDI's range.
  std::uint8_t channel = 0;
  std::uint8_t velocity = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};
// Has the shape of Save with a revision in place of the title, so the pattern is carried in full
// and no bank entry is named.
struct Audition {
  base::Uuid request;
  std::string revision;
  plugin_bridge::MidiPattern pattern;
  friend bool operator==(const Audition&, const Audition&) = default;
};
// Has the same single field as Status. Only the alternative held by the variant, written as the
// action name, tells the two apart, so they must stay separate types.
struct Transport {
  base::Uuid request;
  friend bool operator==(const Transport&, const Transport&) = default;
};
struct Status {
  base::Uuid request;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace bank_command

// Tagged by "action"; the alternatives stand in the order that a numeric tag counts.
using MidiBankCommand =
    std::variant<bank_command::List, bank_command::Browse, bank_command::Rename, bank_command::Load,
                 bank_command::Save, bank_command::Record, bank_command::NoteContext, bank_command::Probe,
                 bank_command::Audition, bank_command::Transport, bank_command::Status>;

// Reads the command as a value nested in a guest request: the action by name or by index 0 to 10.
base::Result<MidiBankCommand, json::DecodeError> midi_bank_command_decode(std::string_view text);
// True when every field keeps its rule; the nil UUID is refused here, not by reading.
bool midi_bank_command_check(const MidiBankCommand& command);
// Record writing: "action" first, then every field in order. Equal commands give equal bytes, so the
// text serves as the fingerprint of a request the relay keeps.
void midi_bank_command_encode(const MidiBankCommand& command, json::Writer& writer);
// Returns the record text as a string of its own instead of adding it to an open writer. This is
// the handy form for keeping a fingerprint and comparing it later.
std::string midi_bank_command_encode(const MidiBankCommand& command);
// The command as it goes to the controller: "action" among the fields, every field written.
json::Value midi_bank_command_to_map(const MidiBankCommand& command);
// Every command names the request it answers to.
const base::Uuid& midi_bank_command_request(const MidiBankCommand& command);

// ---- replies and their records ---------------------------------------------------------------------

struct MidiBankEntry {
  // Lower case only, unlike revisions and stamps. One id thus has one spelling, and plain string
  // comparison is enough to match entries.
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  std::uint16_t bpm = 0;
  // Only a count: an entry carries no notes itself. The pattern comes separately, as in Loaded.
  std::uint16_t note_count = 0;
  friend bool operator==(const MidiBankEntry&, const MidiBankEntry&) = default;
};

// Describes one pitch on one channel; the same pitch may mean something else on another channel,
// so the pair has to be read together. Both texts follow the bank text rule.
struct NoteLabel {
  std::uint8_t pitch = 0;
  std::uint8_t channel = 0;
  std::string patch;
  std::string label;
  friend bool operator==(const NoteLabel&, const NoteLabel&) = default;
};

struct RecentNotes {
  std::vector<std::uint8_t> pitches;
  std::uint32_t received = 0;
  // Milliseconds in 32 bits, which reach 4,294,967,295 ms, or about 49.7 days.
  std::uint32_t age_ms = 0;
  bool fresh = false;
  // The three `last` values are separate optionals, so the type itself allows one to be present
  // without the others. Test each before use; recent_notes_valid judges the record as a whole.
  std::optional<std::uint8_t> last_pitch;
  std::optional<std::uint8_t> last_channel;
  std::optional<std::uint8_t> last_velocity;
  friend bool operator==(const RecentNotes&, const RecentNotes&) = default;
};

struct NoteObservation {
  // Optional, because pitch 0 is a real MIDI note and cannot stand for "no pitch".
  std::optional<std::uint8_t> pitch;
  bool engine_confirmed = false;
  std::uint32_t notes_sent = 0;
  std::uint32_t frames = 0;
  std::uint32_t live_notes = 0;
  // Levels in dB relative to full scale: half of full scale is 20 * log10(0.5), about -6.02, and
  // pure silence is minus infinity. JSON has no infinity, so such a level is written as null, and
  // the text no longer tells it from an absent one. A NaN here also makes an observation unequal
  // to its own copy.
  std::optional<double> baseline_dbfs;
  std::optional<double> peak_dbfs;
  std::optional<double> rms_dbfs;
  std::string outcome;
  friend bool operator==(const NoteObservation&, const NoteObservation&) = default;
};

namespace bank_reply {

// Has no data, but still needs its comparison: std::variant can be compared only when each
// alternative can. Two Pending replies are always equal.
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// `entries` holds one page of the result while `total` and `pages` describe the whole, so the
// length of `entries` must not be taken for the total.
struct Listed {
  std::string project_name;
  std::vector<MidiBankEntry> entries;
  std::uint32_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t pages = 0;
  friend bool operator==(const Listed&, const Listed&) = default;
};
struct Loaded {
  // The summary stands beside the pattern rather than inside it. The pattern is not optional, so a
  // loaded reply cannot be built without one, unlike a Record reply.
  MidiBankEntry entry;
  plugin_bridge::MidiPattern pattern;
  friend bool operator==(const Loaded&, const Loaded&) = default;
};
// Has the same field as Renamed. Variant comparison looks at the alternative first, so a Saved and
// a Renamed with equal entries are still different replies.
struct Saved {
  MidiBankEntry entry;
  friend bool operator==(const Saved&, const Saved&) = default;
};
struct Page {
  std::string project_name;
  std::vector<MidiBankEntry> entries;
  std::uint32_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t pages = 0;
  // Follows the 64-digit rule of midi_revision_valid. It is the only field that Listed lacks.
  std::string stamp;
  friend bool operator==(const Page&, const Page&) = default;
};
struct Unchanged {
  std::string stamp;
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
struct Renamed {
  MidiBankEntry entry;
  friend bool operator==(const Renamed&, const Renamed&) = default;
};
struct RenameConflict {
  friend bool operator==(const RenameConflict&, const RenameConflict&) = default;
};
struct Record {
  // Called `state` because the reply's own tag already uses the key "status"; a field with that
  // key would clash with the tag.
  std::string state;
  // Absent when the reply has no pattern to give, and then written as null rather than left out,
  // so the set of keys stays the same.
  std::optional<plugin_bridge::MidiPattern> pattern;
  std::string message;
  friend bool operator==(const Record&, const Record&) = default;
};
struct NoteContext {
  std::string revision;
  std::vector<NoteLabel> labels;
  // Absent is different from a present record with an empty pitch list: the first says nothing
  // about recent notes, the second says that there are none in the list.
  std::optional<RecentNotes> recent;
  friend bool operator==(const NoteContext&, const NoteContext&) = default;
};
struct Measured {
  std::string revision;
  // One element for each observation, each with its own optional pitch. Match results by that
  // pitch, since the type promises no link between position and pitch.
  std::vector<NoteObservation> observations;
  friend bool operator==(const Measured&, const Measured&) = default;
};
struct MusicError {
  // Plain text, so decoding takes any code; midi_bank_reply_check is where the reply's rules are
  // applied.
  std::string code;
  friend bool operator==(const MusicError&, const MusicError&) = default;
};
struct Transport {
  // Three-valued: true, false or not known. A default-built reply has both optionals absent, and
  // testing only has_value() would take a present false for true. With `playing` absent,
  // `host_hears` true and `pattern_only` false, the written values are null, true and false.
  std::optional<bool> playing;
  std::optional<bool> host_hears;
  bool pattern_only = false;
  friend bool operator==(const Transport&, const Transport&) = default;
};

}  // namespace bank_reply

// Tagged by "status"; the alternatives stand in the order that a numeric tag counts.
using MidiBankReply =
    std::variant<bank_reply::Pending, bank_reply::Unavailable, bank_reply::Listed, bank_reply::Loaded,
                 bank_reply::Saved, bank_reply::Page, bank_reply::Unchanged, bank_reply::Renamed,
                 bank_reply::RenameConflict, bank_reply::Record, bank_reply::NoteContext, bank_reply::Measured,
                 bank_reply::MusicError, bank_reply::Transport>;

// Reads the reply as a value nested in a controller message or a guest reply: the status by name
// or by index 0 to 13.
base::Result<MidiBankReply, json::DecodeError> midi_bank_reply_decode(std::string_view text);
// Record writing, every field always: an absent optional, and a dBFS value that is not finite, as null.
void midi_bank_reply_encode(const MidiBankReply& reply, json::Writer& writer);
// The string counterpart of the writer form, for a reply that stands alone rather than inside a
// larger message.
std::string midi_bank_reply_encode(const MidiBankReply& reply);
// True when the reply keeps the rules of its status and of every record it carries.
bool midi_bank_reply_check(const MidiBankReply& reply);
// Judges a single entry. Listed, Loaded, Saved, Page and Renamed all carry entries, so a change to
// this rule touches five statuses.
bool midi_bank_entry_check(const MidiBankEntry& entry);
// Takes the complete list, as carried by the NoteContext reply, so a rule may concern labels
// together as well as one by one.
bool note_labels_valid(const std::vector<NoteLabel>& labels);
bool recent_notes_valid(const RecentNotes& recent);
// Covers the list that a Measured reply carries; its revision is a field of the reply and is not
// seen here.
bool note_observations_valid(const std::vector<NoteObservation>& observations);

// ---- JSON form: every record and every status with fields refuses unknown members -------------------

namespace bank_command {

// A description must stand in the namespace of its type, where argument-dependent lookup searches.
// Its return type is deduced, so the body has to be visible before use, which keeps it in the
// header. Field order is the written order: a List with query "bass" and page 2 gives the action,
// then request, query and page. Reordering the fields changes the fingerprint.
inline auto json_description(json::TypeTag<List>) {
  using json::field;
  return json::record<List>("List", json::UnknownKeys::refuse, field("request", &List::request),
                            field("query", &List::query), field("page", &List::page));
}
inline auto json_description(json::TypeTag<Browse>) {
  using json::field;
  return json::record<Browse>("Browse", json::UnknownKeys::refuse, field("request", &Browse::request),
                              field("query", &Browse::query), field("page", &Browse::page),
                              field("known", &Browse::known));
}
// The string keys are the wire contract, while the member names are free to change. Since unknown
// members are refused, a peer that sends a renamed or added key is turned away until both sides
// agree.
inline auto json_description(json::TypeTag<Rename>) {
  using json::field;
  return json::record<Rename>("Rename", json::UnknownKeys::refuse, field("request", &Rename::request),
                              field("entry", &Rename::entry), field("expected", &Rename::expected),
                              field("title", &Rename::title));
}
inline auto json_description(json::TypeTag<Load>) {
  using json::field;
  return json::record<Load>("Load", json::UnknownKeys::refuse, field("request", &Load::request),
                            field("entry", &Load::entry));
}
inline auto json_description(json::TypeTag<Save>) {
  using json::field;
  return json::record<Save>("Save", json::UnknownKeys::refuse, field("request", &Save::request),
                            field("title", &Save::title), field("pattern", &Save::pattern));
}
inline auto json_description(json::TypeTag<Record>) {
  using json::field;
  return json::record<Record>("Record", json::UnknownKeys::refuse, field("request", &Record::request),
                              field("capture", &Record::capture), field("operation", &Record::operation));
}
inline auto json_description(json::TypeTag<NoteContext>) {
  using json::field;
  return json::record<NoteContext>("NoteContext", json::UnknownKeys::refuse, field("request", &NoteContext::request),
                                   field("recent", &NoteContext::recent));
}
// `channel` and `velocity` are both bytes, so swapping their member pointers would still compile
// and would silently exchange the two values on the wire.
inline auto json_description(json::TypeTag<Probe>) {
  using json::field;
  return json::record<Probe>("Probe", json::UnknownKeys::refuse, field("request", &Probe::request),
                             field("revision", &Probe::revision), field("pitches", &Probe::pitches),
                             field("channel", &Probe::channel), field("velocity", &Probe::velocity));
}
inline auto json_description(json::TypeTag<Audition>) {
  using json::field;
  return json::record<Audition>("Audition", json::UnknownKeys::refuse, field("request", &Audition::request),
                                field("revision", &Audition::revision), field("pattern", &Audition::pattern));
}
inline auto json_description(json::TypeTag<Transport>) {
  return json::record<Transport>("Transport", json::UnknownKeys::refuse, json::field("request", &Transport::request));
}
inline auto json_description(json::TypeTag<Status>) {
  return json::record<Status>("Status", json::UnknownKeys::refuse, json::field("request", &Status::request));
}

// Found by argument-dependent lookup through the alternatives' namespace.
inline auto json_description(json::TypeTag<MidiBankCommand>) {
  // The list follows the order of MidiBankCommand, from "list" at 0 to "status" at 10. Inserting
  // an alternative before Probe would move "probe" from 7 to 8 and change the meaning of numeric
  // tags already in use, so new ones belong at the end. The tag shares one object with the fields,
  // so no command may have a field called "action".
  return json::tagged<MidiBankCommand>(
      "MidiBankCommand", "action", json::variant<List>("list"), json::variant<Browse>("browse"),
      json::variant<Rename>("rename"), json::variant<Load>("load"), json::variant<Save>("save"),
      json::variant<Record>("record"), json::variant<NoteContext>("note_context"), json::variant<Probe>("probe"),
      json::variant<Audition>("audition"), json::variant<Transport>("transport"), json::variant<Status>("status"));
}

}  // namespace bank_command

// Stands outside the nested namespaces because the record itself does. The keys are camel case
// where the members use underscores, such as createdAt for created_at.
inline auto json_description(json::TypeTag<MidiBankEntry>) {
  using json::field;
  return json::record<MidiBankEntry>("MidiBankEntry", json::UnknownKeys::refuse, field("id", &MidiBankEntry::id),
                                     field("title", &MidiBankEntry::title),
                                     field("createdAt", &MidiBankEntry::created_at), field("bpm", &MidiBankEntry::bpm),
                                     field("noteCount", &MidiBankEntry::note_count));
}
inline auto json_description(json::TypeTag<NoteLabel>) {
  using json::field;
  return json::record<NoteLabel>("NoteLabel", json::UnknownKeys::refuse, field("pitch", &NoteLabel::pitch),
                                 field("channel", &NoteLabel::channel), field("patch", &NoteLabel::patch),
                                 field("label", &NoteLabel::label));
}
// None of the optionals is marked to be omitted, so a record without a last note still writes
// lastPitch, lastChannel and lastVelocity, each as null.
inline auto json_description(json::TypeTag<RecentNotes>) {
  using json::field;
  return json::record<RecentNotes>(
      "RecentNotes", json::UnknownKeys::refuse, field("pitches", &RecentNotes::pitches),
      field("received", &RecentNotes::received), field("ageMs", &RecentNotes::age_ms),
      field("fresh", &RecentNotes::fresh), field("lastPitch", &RecentNotes::last_pitch),
      field("lastChannel", &RecentNotes::last_channel), field("lastVelocity", &RecentNotes::last_velocity));
}
// The three levels share one type, so each key has to be matched to its member by hand; the
// compiler would accept a mix-up of peak and RMS.
inline auto json_description(json::TypeTag<NoteObservation>) {
  using json::field;
  return json::record<NoteObservation>(
      "NoteObservation", json::UnknownKeys::refuse, field("pitch", &NoteObservation::pitch),
      field("engineConfirmed", &NoteObservation::engine_confirmed), field("notesSent", &NoteObservation::notes_sent),
      field("frames", &NoteObservation::frames), field("liveNotes", &NoteObservation::live_notes),
      field("baselineDbfs", &NoteObservation::baseline_dbfs), field("peakDbfs", &NoteObservation::peak_dbfs),
      field("rmsDbfs", &NoteObservation::rms_dbfs), field("outcome", &NoteObservation::outcome));
}

namespace bank_reply {

inline auto json_description(json::TypeTag<Listed>) {
  using json::field;
  return json::record<Listed>("Listed", json::UnknownKeys::refuse, field("projectName", &Listed::project_name),
                              field("entries", &Listed::entries), field("total", &Listed::total),
                              field("page", &Listed::page), field("pages", &Listed::pages));
}
inline auto json_description(json::TypeTag<Loaded>) {
  using json::field;
  return json::record<Loaded>("Loaded", json::UnknownKeys::refuse, field("entry", &Loaded::entry),
                              field("pattern", &Loaded::pattern));
}
inline auto json_description(json::TypeTag<Saved>) {
  return json::record<Saved>("Saved", json::UnknownKeys::refuse, json::field("entry", &Saved::entry));
}
// Repeats the fields of Listed in the same order and puts `stamp` last, but the two are
// independent: a field added to one does not appear in the other.
inline auto json_description(json::TypeTag<Page>) {
  using json::field;
  return json::record<Page>("Page", json::UnknownKeys::refuse, field("projectName", &Page::project_name),
                            field("entries", &Page::entries), field("total", &Page::total),
                            field("page", &Page::page), field("pages", &Page::pages), field("stamp", &Page::stamp));
}
inline auto json_description(json::TypeTag<Unchanged>) {
  return json::record<Unchanged>("Unchanged", json::UnknownKeys::refuse, json::field("stamp", &Unchanged::stamp));
}
inline auto json_description(json::TypeTag<Renamed>) {
  return json::record<Renamed>("Renamed", json::UnknownKeys::refuse, json::field("entry", &Renamed::entry));
}
// Shares its name with the Record command but not its shape; the namespace of the type in the tag
// decides which description is found.
inline auto json_description(json::TypeTag<Record>) {
  using json::field;
  return json::record<Record>("Record", json::UnknownKeys::refuse, field("state", &Record::state),
                              field("pattern", &Record::pattern), field("message", &Record::message));
}
inline auto json_description(json::TypeTag<NoteContext>) {
  using json::field;
  return json::record<NoteContext>("NoteContext", json::UnknownKeys::refuse, field("revision", &NoteContext::revision),
                                   field("labels", &NoteContext::labels), field("recent", &NoteContext::recent));
}
inline auto json_description(json::TypeTag<Measured>) {
  using json::field;
  return json::record<Measured>("Measured", json::UnknownKeys::refuse, field("revision", &Measured::revision),
                                field("observations", &Measured::observations));
}
inline auto json_description(json::TypeTag<MusicError>) {
  return json::record<MusicError>("MusicError", json::UnknownKeys::refuse, json::field("code", &MusicError::code));
}
inline auto json_description(json::TypeTag<Transport>) {
  using json::field;
  return json::record<Transport>("Transport", json::UnknownKeys::refuse, field("playing", &Transport::playing),
                                 field("hostHears", &Transport::host_hears),
                                 field("patternOnly", &Transport::pattern_only));
}

// Found by argument-dependent lookup through the alternatives' namespace.
inline auto json_description(json::TypeTag<MidiBankReply>) {
  // The names and their order must follow MidiBankReply, where "page" is 5 and "transport" is 13.
  // The unit variants are the statuses without fields and have no description of their own. Giving
  // one a field means adding a description and a codec line and changing its entry here to
  // json::variant.
  return json::tagged<MidiBankReply>(
      "MidiBankReply", "status", json::unit_variant<Pending>("pending"), json::unit_variant<Unavailable>("unavailable"),
      json::variant<Listed>("listed"), json::variant<Loaded>("loaded"), json::variant<Saved>("saved"),
      json::variant<Page>("page"), json::variant<Unchanged>("unchanged"), json::variant<Renamed>("renamed"),
      json::unit_variant<RenameConflict>("rename_conflict"), json::variant<Record>("record"),
      json::variant<NoteContext>("note_context"), json::variant<Measured>("measured"),
      json::variant<MusicError>("music_error"), json::variant<Transport>("transport"));
}

}  // namespace bank_reply

}  // namespace brindlex::remote_relay

// Compiled once, in src/json_codecs/.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::List);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Browse);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Rename);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Load);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Save);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Record);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::NoteContext);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Probe);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Audition);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Transport);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_command::Status);
// The command variant has its own codec besides those of its alternatives, so adding a command
// means a new line above as well as a rebuilt codec for this type.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::MidiBankCommand);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::MidiBankEntry);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::NoteLabel);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::RecentNotes);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::NoteObservation);
// Pending, Unavailable and RenameConflict are missing from the reply lines because they have no
// description; the codec of MidiBankReply handles them by name alone.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Listed);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Loaded);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Saved);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Page);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Unchanged);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Renamed);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Record);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::NoteContext);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Measured);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::MusicError);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::bank_reply::Transport);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::MidiBankReply);

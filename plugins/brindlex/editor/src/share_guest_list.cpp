// The share panel's guest list: one row for each guest who holds access, rebuilt only when the
// people, their status or the destination revision change.
#include "brindlex/plugin_editor/share_panel.hpp"

#include <algorithm>

namespace brindlex::plugin_editor {

namespace {

// Elements that are not strings are passed over, so a malformed entry grants nothing in the text.
bool holds(const juce::Array<juce::var>& flags, const char* flag) {
  return std::any_of(flags.begin(), flags.end(), [flag](const juce::var& element) { return element.isString() && element.toString() == flag; });
}

// The shortest prefix, from 8 characters on, at which two member ids differ (or the whole id).
int distinguishingLength(const juce::String& own, const juce::String& other) {
  // Two ids that first differ at their tenth character give 10: the prefixes of 8 and 9 are equal,
  // so the loop steps on twice. An id shorter than 8 still returns 8, and substring() then yields
  // the whole id.
  int length = 8;
  while (length < own.length() && own.substring(0, length) == other.substring(0, length)) ++length;
  return length;
}

}  // namespace

juce::String ShareGuestList::describeGuestPermissions(const juce::var& person) {
  const juce::Array<juce::var>* flags = person["permissions"].getArray();
  // A missing or empty list is reported as unknown instead of as "none" on every line, which would
  // read like a confirmed lack of access.
  if (flags == nullptr || flags->isEmpty()) return "Permissions unavailable. Refresh to check.";
  // Tries the stronger flag first, so a guest with both read and write is shown only the write
  // text. Permissions with a single level pass nullptr for the second flag.
  const auto pick = [flags](const char* best, const char* bestText, const char* next, const char* nextText, const char* none) {
    if (holds(*flags, best)) return juce::String(bestText);
    if (next != nullptr && holds(*flags, next)) return juce::String(nextText);
    return juce::String(none);
  };
  juce::StringArray lines;
  lines.add("Controls: " + pick("parameters_write", "edit", "parameters_read", "view", "none") +
            "    Presets: " + pick("presets_write", "browse, load & save", "presets_read", "browse", "none"));
  lines.add("Mirror: " + pick("mirror_input", "view & control", "mirror_view", "view", "none") +
            "    Audio: " + pick("audio_listen", "listen", nullptr, nullptr, "none") +
            "    Shared mix: " + pick("shared_mix_write", "edit", nullptr, nullptr, "no"));
  // The MIDI bank has no flag of its own here: it follows the parameter flags, so parameters_write
  // yields both "edit" under Controls and "open, send & rename" in this line.
  lines.add("MIDI bank: " + pick("parameters_write", "open, send & rename", "parameters_read", "open", "none") +
            "    Recent MIDI: " + pick("midi_replay", "read", nullptr, nullptr, "no"));
  // Applying is tested apart from reading and writing, so it is appended even after "none".
  lines.add("Templates: " + pick("template_write", "open & save", "template_read", "open", "none") +
            (holds(*flags, "template_apply") ? " + apply in VRChat" : ""));
  return lines.joinIntoString("\n");
}

ShareGuestList::Row::Row(const juce::String& name, const juce::String& detail, const juce::String& permissions, bool canRevoke,
                         std::function<void()> revoke) {
  nameLabel.setFont(juce::Font(16.0f, juce::Font::bold));
  nameLabel.setText(name, juce::dontSendNotification);
  nameLabel.setTooltip(name);
  detailLabel.setFont(juce::Font(13.0f));
  detailLabel.setText(detail, juce::dontSendNotification);
  permissionsLabel.setFont(juce::Font(14.0f));
  permissionsLabel.setJustificationType(juce::Justification::topLeft);
  permissionsLabel.setText(permissions, juce::dontSendNotification);
  permissionsLabel.setTitle("Permissions for " + name);
  permissionsLabel.setTooltip(permissions);
  revokeButton.setButtonText("Revoke");
  revokeButton.setTitle("Revoke access for " + name);
  revokeButton.setTooltip("Remove only " + name + " from this share. Other guests keep access.");
  revokeButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff673345));
  // Only the starting state: update() switches the button later without building the row again.
  revokeButton.setEnabled(canRevoke);
  revokeButton.onClick = std::move(revoke);
  for (juce::Component* child : std::initializer_list<juce::Component*>{&nameLabel, &detailLabel, &permissionsLabel, &revokeButton}) {
    addAndMakeVisible(*child);
  }
}

void ShareGuestList::Row::paint(juce::Graphics& g) {
  g.setColour(juce::Colour(0xff2b2233));
  g.fillRoundedRectangle(getLocalBounds().toFloat(), 6.0f);
}

// A row of 114 pixels loses 6 to the margins, 23 to the name and 18 to the detail, which leaves 67
// for the four lines of permissions.
void ShareGuestList::Row::resized() {
  juce::Rectangle<int> area = getLocalBounds();
  area.removeFromLeft(7);
  area.removeFromRight(7);
  area.removeFromTop(3);
  area.removeFromBottom(3);
  juce::Rectangle<int> top = area.removeFromTop(23);
  revokeButton.setBounds(top.removeFromRight(77));
  nameLabel.setBounds(top);
  detailLabel.setBounds(area.removeFromTop(18));
  permissionsLabel.setBounds(area);
}

ShareGuestList::ShareGuestList() {
  viewport.setScrollBarsShown(true, false);
  // The false tells the viewport not to own the content, which is a member and would otherwise be
  // deleted twice.
  viewport.setViewedComponent(&content, false);
  emptyLabel.setJustificationType(juce::Justification::centredLeft);
  content.addAndMakeVisible(emptyLabel);
  addAndMakeVisible(viewport);
}

// Detaches the content first, so the viewport holds no pointer to it while the members are
// destroyed.
ShareGuestList::~ShareGuestList() { viewport.setViewedComponent(nullptr, false); }

void ShareGuestList::update(const juce::var& status, int revision, bool mayRevoke, RevokeCallback revoke) {
  const juce::var people = status["people"];
  const juce::String peopleStatus = status["peopleStatus"].toString();
  // The key covers the whole people list, its status and the revision, so a change in any field of
  // any guest rebuilds the rows. mayRevoke is not part of it and is applied to the existing rows
  // on a match.
  const juce::String key = juce::JSON::toString(people, true, 15) + "/" + peopleStatus + "/" + juce::String(revision);
  if (key == lastKey) {
    for (const auto& existing : rows) existing->revokeButton.setEnabled(mayRevoke);
    return;
  }
  lastKey = key;
  // Rebuilding changes the content's height, which can move the view, so the scroll position is
  // kept here and put back at the end.
  const int scrolled = viewport.getViewPositionY();
  rows.clear();
  if (const juce::Array<juce::var>* list = people.getArray()) {
    for (const juce::var& person : *list) {
      const juce::String memberId = person["memberId"].toString();
      const juce::String username = person["username"].toString();
      // A guest without an id could not be revoked and one without a name could not be told apart,
      // so neither gets a row.
      if (memberId.isEmpty() || username.isEmpty()) continue;
      int shown = 0;
      for (const juce::var& other : *list) {
        const juce::String otherId = other["memberId"].toString();
        // Only another member with the same username matters. An equal id is the guest itself or a
        // repeated entry, and comparing those would show the whole id for nothing.
        if (other["username"].toString() != username || otherId == memberId) continue;
        // The longest prefix needed against any namesake wins, so the shown part differs from all
        // of them. It stays 0 for a unique username, which is then shown without an id.
        shown = std::max(shown, distinguishingLength(memberId, otherId));
      }
      const juce::String name = shown == 0 ? username : username + " (" + memberId.substring(0, shown) + ")";
      juce::String detail = "This invitation / live scope not reported by this server";
      // Online state, scope and track count are read only when the status is "current"; otherwise
      // the detail line says they were not reported.
      if (peopleStatus == "current") {
        const int tracks = static_cast<int>(person["trackCount"]);
        detail = juce::String(static_cast<bool>(person["online"]) ? "Online" : "Offline") + "  /  " +
                 (static_cast<bool>(person["wholeSession"]) ? "Whole session" : "Selected tracks") + "  /  " + juce::String(tracks) +
                 (tracks == 1 ? " active track" : " active tracks");
      }
      // The id and revision are captured by value, so a click sends the revision this row was
      // built from.
      auto made = std::make_unique<Row>(name, detail, describeGuestPermissions(person), mayRevoke, [revoke, memberId, revision] {
        if (revoke != nullptr) revoke(memberId, revision);
      });
      content.addAndMakeVisible(*made);
      rows.push_back(std::move(made));
    }
  }
  if (peopleStatus == "unavailable") {
    emptyLabel.setText("Could not verify guest access. Refresh to retry.", juce::dontSendNotification);
  } else if (peopleStatus == "idle" && mayRevoke) {
    emptyLabel.setText("Checking guest access...", juce::dontSendNotification);
  } else {
    emptyLabel.setText("No guests with access.", juce::dontSendNotification);
  }
  emptyLabel.setVisible(rows.empty());
  resized();
  // Must follow resized(), which gives the content its new height; before that the viewport would
  // limit the position to the old one.
  viewport.setViewPosition(0, scrolled);
}

void ShareGuestList::resized() {
  viewport.setBounds(getLocalBounds());
  const int width = std::max(1, getWidth() - viewport.getScrollBarThickness() - 2);
  const int count = static_cast<int>(rows.size());
  // Each row takes 118 pixels, 114 for itself and a gap of 4. Three guests give a height of 354
  // with rows at 0, 118 and 236, and an empty list keeps 34 for the label.
  content.setSize(width, std::max(34, 118 * count));
  for (int index = 0; index < count; ++index) rows[static_cast<size_t>(index)]->setBounds(0, 118 * index, width, 114);
  emptyLabel.setBounds(6, 0, std::max(0, width - 8), 34);
}

}  // namespace brindlex::plugin_editor

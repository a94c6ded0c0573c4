/*
 * Builds one JSON object as text: three loops write the bodies of the people, links and entries
 * arrays, and the return expression splices them between fixed raw-string pieces, so the syntax is
 * checked only when something parses the result.
 */
#pragma once
// A full share as the worker reports it: 8 guests (two pairs with the same name), 20 invitation
// links of which every fifth is revoked, and a page of 32 saved templates.
#include <juce_core/juce_core.h>

#include <string>

namespace brindlex::plugin_editor {

inline juce::String fullShareStatus() {
  // Array bodies without their brackets; each loop puts the comma before every element but the
  // first, since JSON allows no trailing comma.
  std::string people, links, entries;
  // Already a JSON array, so it goes in unquoted, the same for each guest.
  const char* flags = R"(["parameters_write","presets_read","mirror_view","audio_listen","template_read"])";
  // Starting the suffix at 10 keeps it two digits, so each memberId has 32 hex digits. The name
  // wraps at 6: indexes 6 and 7 are again "Guest 0" and "Guest 1", told apart only by memberId.
  for (int index = 0; index < 8; ++index) {
    people += std::string(index == 0 ? "" : ",") + R"({"memberId":"0123456789abcdef0123456789abcd)" + std::to_string(10 + index) +
              R"(","username":"Guest )" + std::to_string(index % 6) + R"(","online":true,"wholeSession":true,"trackCount":)" +
              std::to_string(index) + R"(,"permissions":)" + flags + "}";
  }
  for (int index = 0; index < 20; ++index) {
    // Indexes 0, 5, 10 and 15 are revoked, so the first link is too.
    links += std::string(index == 0 ? "" : ",") + R"({"linkId":"link-)" + std::to_string(index) + R"(","uses":)" + std::to_string(index) +
             R"(,"revoked":)" + (index % 5 == 0 ? "true" : "false") + "}";
  }
  for (int index = 0; index < 32; ++index) {
    entries += std::string(index == 0 ? "" : ",") + R"({"id":"template-)" + std::to_string(index) + R"(","title":"Session template )" +
               std::to_string(index) + R"(","revision":)" + std::to_string(index + 1) + "}";
  }
  // The closing "]}}" ends the entries array, the library object and the whole status.
  return juce::String(
      R"({"phase":"sharing","paired":true,"busy":false,"source":"5f0c","canManagePeople":true,"canReuseTemplate":true,)"
      R"("onlineNames":["Guest 0","Guest 1","Guest 2"],"link":{"url":"https://share.example/join#0123456789abcdef"},)"
      R"("destination":{"id":"public","kind":"public","label":"Public","available":true,"active":true,"revision":4,"directory":"ready",)"
      R"("servers":[{"id":"s1","label":"Studio","location":"Berlin","status":"ready"},{"id":"s2","label":"Loft","location":"Oslo","status":"starting"}]},)"
      R"("presetIndexSettings":{"community":true,"excludedBanks":["Factory"]},"templateWorld":{"stage":"idle"},"worldOwner":{"stage":"connected"},)"
      R"("peopleStatus":"current","people":[)" + people + R"(],"links":[)" + links + R"(],)"
      R"("library":{"offset":0,"hasNext":true,"loaded":true,"entries":[)" + entries + "]}}");
}

}  // namespace brindlex::plugin_editor

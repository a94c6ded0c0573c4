#pragma once
// The nested instance's editor-mirror concern: while the mirror's session has viewers that want
// frames, a background editor is opened and captured for them, and it is destroyed once nobody
// wants any. (An editor on the isolated mirror desktop is served by the native host instead.)

#include <clap/clap.h>

#include <memory>

#include "brindlex/plugin_host/editor/editor.hpp"
#include "brindlex/plugin_host/editor/mirror_session.hpp"

namespace brindlex::plugin_host::nested_clap {

class NestedMirrorService {
 public:
  // The session the mirror started for this instance; null ends the service.
  void attach(std::unique_ptr<editor::NestedMirrorSession> session) { session_ = std::move(session); }
  [[nodiscard]] editor::NestedMirrorSession* session() const { return session_.get(); }
  // Whether the background editor was opened because a viewer wanted frames (and so goes again
  // when nobody does).
  [[nodiscard]] bool background_opened_on_demand() const { return background_on_demand_; }

  // Main thread, once per service call. Capture problems go to the session; nothing here fails
  // the call.
  void tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin);

 private:
  std::unique_ptr<editor::NestedMirrorSession> session_;
  bool background_on_demand_ = false;
};

}  // namespace brindlex::plugin_host::nested_clap

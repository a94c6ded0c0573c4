#pragma once
// The audition session: one private audition's whole apparatus, made by the private source and
// owned by the processor. Creation takes the process's single audition slot, checks the source,
// sets up the DAW's ingress, the private copy's outbound capture, the shared state, the command
// queue, the loopback HTTP server and the controller thread, and undoes all of it on any failure.
// Closing stops the server, waits for the controller and gives the slot back.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/audition/controller.hpp"
#include "brindlex/plugin_host/audition/http_server.hpp"
#include "brindlex/plugin_host/audition/ingress.hpp"
#include "brindlex/plugin_host/audition/session_shared.hpp"
#include "brindlex/plugin_host/audition/setup_error.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr char kSourceRetiredDetail[] =
    "Live source replaced/unloaded. Draft retained; Loop phrase and saving still work. Capture, Follow DAW and apply "
    "require a new audition from the intended synth.";
inline constexpr std::size_t kAuditionPluginIdLimit = 16'384;
inline constexpr std::size_t kAuditionStateLimit = 8'388'608;

class AuditionSession;
struct AuditionSessionStart;
[[nodiscard]] base::Result<AuditionSessionStart, AuditionSetupError> audition_private_source_create(AuditionSource source);

class AuditionSession {
 public:
  AuditionSession(const AuditionSession&) = delete;
  AuditionSession& operator=(const AuditionSession&) = delete;
  // Closes the audition (see audition_close).
  ~AuditionSession();

  [[nodiscard]] const std::string& page_url() const { return page_url_; }
  [[nodiscard]] AuditionSessionShared& shared() const { return *shared_; }
  [[nodiscard]] const std::shared_ptr<AuditionSessionShared>& shared_handle() const { return shared_; }
  [[nodiscard]] AuditionCommandQueue& commands() const { return *commands_; }
  [[nodiscard]] const std::string& server_address() const { return server_->address(); }

 private:
  friend base::Result<AuditionSessionStart, AuditionSetupError> audition_private_source_create(AuditionSource source);
  friend void audition_close(std::unique_ptr<AuditionSession> session);
  AuditionSession() = default;
  void close();

  std::shared_ptr<AuditionCommandQueue> commands_;
  std::string page_url_;
  std::unique_ptr<AuditionHttpServer> server_;
  std::shared_ptr<AuditionSessionShared> shared_;
  std::jthread controller_;
  bool closed_ = false;
};

struct AuditionSessionStart {
  std::unique_ptr<AuditionSession> session;
  AuditionRecorder recorder;  // the processor's end of the ingress, fed from the DAW's audio thread
};

// Creates the audition, or the first failure; after a failure nothing of it remains and the
// slot is free again.
[[nodiscard]] base::Result<AuditionSessionStart, AuditionSetupError> audition_private_source_create(AuditionSource source);
// Sets stopped, switches listening and the armed flags off, stops the server, waits for the
// controller (also while it is still starting) and frees the slot.
void audition_close(std::unique_ptr<AuditionSession> session);
// The live synth the audition copies was replaced or unloaded: capture and following end for good.
void audition_source_retired(AuditionSession& session);
// A fresh guest token (the previous guest is locked out at once), with or without permission to
// capture and follow the DAW's MIDI; the guest's page link.
[[nodiscard]] base::Result<std::string, AuditionSetupError> audition_issue_guest_link(AuditionSession& session,
                                                                                      bool allow_daw_midi);
[[nodiscard]] bool audition_is_alive(const AuditionSession& session);
[[nodiscard]] bool audition_has_guest(const AuditionSession& session);

}  // namespace brindlex::plugin_host::audition

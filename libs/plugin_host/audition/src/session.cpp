/*
 * Runs at most one private audition per process. Creation claims the slot, checks the source, then
 * builds the ingress, audio capture, shared state, command queue, HTTP server and controller
 * thread in that order, returning an error at the first step that fails. The server and the
 * controller share the same state and queue, and the free functions below act on a running session
 * through them. Closing stops the server, joins the controller and gives the slot back last, so a
 * new session cannot overlap an old one.
 */
#include "brindlex/plugin_host/audition/session.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;

// Open auditions in this process: 0 or 1.
std::atomic<int> g_audition_slot{0};

// Gives the slot back unless the creation succeeded.
struct SlotGuard {
  bool kept = false;
  ~SlotGuard() {
    if (!kept) g_audition_slot.store(0);
  }
};

}  // namespace

base::Result<AuditionSessionStart, AuditionSetupError> audition_private_source_create(AuditionSource source) {
  using Kind = AuditionSetupError::Kind;
  int expected = 0;
  // Testing and claiming are one atomic step, so of two simultaneous creations one gets through.
  // The refusal returns before the guard exists; otherwise the loser would free the winner's slot.
  if (!g_audition_slot.compare_exchange_strong(expected, 1)) {
    return std::unexpected(AuditionSetupError{Kind::slot_taken, {}});
  }
  SlotGuard slot;
  // Sizes exactly at the limits pass; one byte more is refused, as are an empty id or state.
  if (!std::filesystem::path(source.bundle_path).is_absolute() || source.plugin_id.empty() ||
      source.plugin_id.size() > kAuditionPluginIdLimit || source.state.empty() ||
      source.state.size() > kAuditionStateLimit) {
    return std::unexpected(AuditionSetupError{Kind::invalid_source, {}});
  }
  auto ingress = audition_ingress_new();
  if (!ingress) return std::unexpected(AuditionSetupError{Kind::ingress, ingress.error().text()});
  auto capture = outbound::outbound_audio_start_capture(kRenderRate);
  if (!capture) return std::unexpected(AuditionSetupError{Kind::capture, capture.error().text()});
  auto shared = std::make_shared<AuditionSessionShared>();
  shared->ingress = ingress->controller.state;
  shared->capture.emplace(std::move(capture->owner));  // stopped with the shared state on a failure below
  auto commands = std::make_shared<AuditionCommandQueue>(kAuditionCommandQueueCapacity);
  auto server = audition_http_server_start(shared, commands);
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<AuditionSession> session(new AuditionSession());
  session->commands_ = commands;
  session->page_url_ = (*server)->page_url();
  session->server_ = std::move(*server);
  session->shared_ = shared;
  auto controller = audition_controller_start(AuditionControllerStart{
      std::move(source), std::move(ingress->controller), std::move(capture->writer), commands, shared});
  if (!controller) {
    // The server is already up, and closed_ turns the destructor's close() into a no-op, so it has
    // to be stopped here.
    session->server_->stop();
    session->closed_ = true;  // nothing else runs; the slot goes back through the guard
    return std::unexpected(controller.error());
  }
  session->controller_ = std::move(*controller);
  // From here close() owes the slot, not the guard.
  slot.kept = true;
  return AuditionSessionStart{std::move(session), std::move(ingress->recorder)};
}

void AuditionSession::close() {
  // An explicit close followed by the destructor must not free a slot that a newer session has
  // since claimed.
  if (closed_) return;
  closed_ = true;
  shared_->stop();
  audition_listening_off(*shared_);
  if (shared_->ingress) {
    shared_->ingress->capture_armed.store(false);
    shared_->ingress->follow_armed.store(false);
  }
  server_->stop();
  if (controller_.joinable()) controller_.join();  // it sees stopped once its start-up is over
  commands_->close();
  g_audition_slot.store(0);
}

AuditionSession::~AuditionSession() { close(); }

void audition_close(std::unique_ptr<AuditionSession> session) {
  if (session) session->close();
}

void audition_source_retired(AuditionSession& session) {
  AuditionSessionShared& shared = session.shared();
  // The session stays open: neither stopped nor the server is touched, just the links to incoming
  // MIDI and the listening.
  shared.source_attached.store(false);
  if (shared.ingress) {
    shared.ingress->capture_armed.store(false);
    shared.ingress->follow_armed.store(false);
    shared.ingress->generation.fetch_add(1);
  }
  audition_listening_off(shared);
  audition_status_set_detail(shared, kSourceRetiredDetail);
}

base::Result<std::string, AuditionSetupError> audition_issue_guest_link(AuditionSession& session, bool allow_daw_midi) {
  AuditionSessionShared& shared = session.shared();
  // Made before anything changes, so a failure here leaves the earlier link and its permission as
  // they were.
  auto token = audition_make_token();
  if (!token) return std::unexpected(token.error());
  audition_listening_off(shared);
  shared.guest_capture_permission.store(allow_daw_midi);
  {
    const std::scoped_lock hold(shared.guest_token_lock);
    shared.guest_token = *token;
  }
  {
    const std::scoped_lock hold(shared.proposal_lock);
    shared.proposal.state.reset();
  }
  if (allow_daw_midi) {
    // Nobody waits for the reply: the controller shows its text as the detail.
    auto [sender, receiver] = audition_reply_channel();
    // Sent as a guest request carrying the new token, so it is refused if another link replaces
    // this one before the controller gets to it.
    if (!session.commands().try_push(AuditionCommandRequest{sender, *token, CaptureCommand{true},
                                                            shared.clock->now() + 8s, false})) {
      return std::unexpected(AuditionSetupError{AuditionSetupError::Kind::guest_queue_full, {}});
    }
  }
  const std::string& url = session.page_url();
  // Swaps the fragment for the guest token: base#x becomes base#token. Without a '#', find gives
  // npos and the whole URL is kept.
  return url.substr(0, url.find('#')) + "#" + *token;
}

bool audition_is_alive(const AuditionSession& session) {
  AuditionSessionShared& shared = session.shared();
  if (shared.stopped.load()) return false;
  const std::scoped_lock hold(shared.status_lock);
  const json::Value* state = shared.status.find("state");
  // A missing or non-text state counts as alive; just the exact text "failed" does not.
  return state == nullptr || state->if_string() == nullptr || *state->if_string() != "failed";
}

bool audition_has_guest(const AuditionSession& session) {
  if (!audition_is_alive(session)) return false;
  AuditionSessionShared& shared = session.shared();
  const std::scoped_lock hold(shared.guest_token_lock);
  return !shared.guest_token.empty();
}

}  // namespace brindlex::plugin_host::audition

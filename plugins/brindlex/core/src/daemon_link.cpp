/*
 * Gives C callers a handle to a background thread that links one plugin instance's gain to the
 * daemon. The entries never talk to the daemon themselves: they read and write shared LinkCells,
 * and the thread works from the same cells. Commands come out through poll, results go back
 * through confirm, and gain changes enter through observe, the last two waking the thread. A
 * handle starts with new and ends with free, which stops and joins the thread before the cells go.
 */
#include "brindlex/plugin_core/daemon_link.h"

#include <cmath>
#include <memory>
#include <thread>

#include "brindlex/platform/thread_name.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/entry_thread.hpp"
#include "brindlex/plugin_core/c_text.hpp"
#include "brindlex/plugin_core/link_cells.hpp"
#include "brindlex/plugin_core/link_thread.hpp"
#include "brindlex/protocol/identity.hpp"

using brindlex::plugin_core::GainCause;
using brindlex::plugin_core::LinkCells;
using brindlex::plugin_core::LinkConfirmation;

// The handle owns the cells and the thread; the thread borrows the cells and is joined before they go.
struct BrindlexDaemonLink {
  brindlex::protocol::Identity instance_id;
  std::unique_ptr<LinkCells> cells;
  brindlex::plugin_core::LinkEnvironment environment;
  // Declared after the cells and the environment, so it is destroyed, and thereby joined, before
  // them. The thread's function takes no stop token, so the stop signal in the cells has to be
  // requested before a join.
  std::jthread thread;
  // The commands' consumer and the confirmations' producer: one thread, the first that polls or
  // confirms (checked in debug builds, as each queue end serves one thread).
  brindlex::c_abi::HandleThread command_thread;
};

namespace {
void check_command_thread(BrindlexDaemonLink& link, const char* entry) noexcept {
  if (link.command_thread.check(entry)) link.command_thread.report("daemon link");
}

// The longest text form of a UUID (hyphenated).
constexpr std::size_t kMaxInstanceIdBytes = 36;

bool is_normalized(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }
}  // namespace

namespace brindlex::plugin_core {

// Builds a link around any environment: the C entry uses the real one, tests a scripted daemon.
BrindlexDaemonLink* daemon_link_start(const char* instance_id, float gain, LinkEnvironment environment) {
  // Bad input and failed resources all return null, and they are checked before the thread starts,
  // so a null result leaves no thread behind.
  if (!is_normalized(gain)) return nullptr;
  const auto text = read_c_text(instance_id, kMaxInstanceIdBytes, "instance id");
  if (!text) return nullptr;
  auto identity = protocol::protocol_parse_identity(*text);
  if (!identity) return nullptr;
  // The stop signal and the wake event are made up front because both can fail, and the cells take
  // them over ready-made.
  auto signal = net::StopSignal::make();
  if (!signal) return nullptr;
  auto wake = platform::WakeEvent::make();
  if (!wake) return nullptr;
  std::unique_ptr<BrindlexDaemonLink> link;
  try {
    link.reset(new BrindlexDaemonLink{*identity, std::make_unique<LinkCells>(gain, std::move(*signal), std::move(*wake)),
                                      std::move(environment), {}, {}});
  } catch (...) {
    return nullptr;
  }
  // The thread may run before link->thread is assigned, so it gets the plain pointer. That stays
  // valid because release() hands over the same heap object without moving it.
  BrindlexDaemonLink* raw = link.get();
  auto thread = platform::start_named_thread(
      "brindlex-control", [raw] { daemon_link_run(raw->instance_id, *raw->cells, raw->environment); });
  // No thread borrows the cells in this case, so the unique_ptr can free the whole link.
  if (!thread) return nullptr;
  link->thread = std::move(*thread);
  return link.release();
}

}  // namespace brindlex::plugin_core

extern "C" {

using brindlex::c_abi::guarded_entry;

BrindlexDaemonLink* brindlex_daemon_link_new(const char* instance_id, float gain) noexcept {
  return guarded_entry<BrindlexDaemonLink*>(nullptr, [&] {
    return brindlex::plugin_core::daemon_link_start(instance_id, gain, brindlex::plugin_core::default_link_environment());
  });
}

void brindlex_daemon_link_free(BrindlexDaemonLink* link) noexcept {
  guarded_entry([&] {
    if (link == nullptr) return;
    // The request must come before the join, which would otherwise wait for a thread that was
    // never told to end. No other entry may still be using the handle at this point.
    link->cells->stop.request();
    if (link->thread.joinable()) link->thread.join();
    delete link;
  });
}

int brindlex_daemon_link_activate(BrindlexDaemonLink* link) noexcept {
  return guarded_entry<int>(0, [&] {
    if (link == nullptr) return 0;
    // The result 1 means the flag is stored, not that a connection exists; a repeated call changes
    // nothing.
    link->cells->activated.store(true);
    return 1;
  });
}

int brindlex_daemon_link_status(const BrindlexDaemonLink* link) noexcept {
  return guarded_entry<int>(BRINDLEX_DAEMON_LINK_FAILED, [&] {
    // A null handle reads as a failed link, so callers need no separate case for it.
    if (link == nullptr) return static_cast<int>(BRINDLEX_DAEMON_LINK_FAILED);
    return static_cast<int>(link->cells->status.load());
  });
}

int brindlex_daemon_link_set_command_wake(BrindlexDaemonLink* link, void (*wake)(void* context), void* context) noexcept {
  return guarded_entry<int>(0, [&] {
    if (link == nullptr) return 0;
    // The context is a bare pointer, so what it points to has to live as long as the wake can be
    // called.
    link->cells->command_wake.set(wake, context);
    return 1;
  });
}

int brindlex_daemon_link_poll_command(BrindlexDaemonLink* link, BrindlexDaemonLinkCommand* out) noexcept {
  return guarded_entry<int>(0, [&] {
    if (link == nullptr || out == nullptr) return 0;
    check_command_thread(*link, "brindlex_daemon_link_poll_command");
    // Takes one command per call. An empty queue gives 0 and leaves out untouched, so a caller
    // drains the queue by polling until 0.
    auto command = link->cells->commands.pop();
    if (!command) return 0;
    *out = *command;
    return 1;
  });
}

int brindlex_daemon_link_command_is_current(const BrindlexDaemonLink* link, uint64_t epoch,
                                            uint64_t change_count) noexcept {
  return guarded_entry<int>(0, [&] {
    // Epoch 0 never counts as current, even if the cells hold 0 themselves.
    if (link == nullptr || epoch == 0) return 0;
    // Both stamps must still match. A command stamped with epoch 3 and count 7 is current while
    // the cells read 3 and 7, and stale once the count reads 8. The two loads are separate, so the
    // answer describes this moment only.
    return epoch == link->cells->connection_epoch.load() && change_count == link->cells->gain.change_count() ? 1 : 0;
  });
}

int brindlex_daemon_link_confirm(BrindlexDaemonLink* link, uint64_t token, float value) noexcept {
  return guarded_entry<int>(0, [&] {
    if (link == nullptr || token == 0 || !is_normalized(value)) return 0;
    check_command_thread(*link, "brindlex_daemon_link_confirm");
    // The gain is updated before the token is queued, so when the thread finds the token the
    // confirmed value is already in place.
    link->cells->gain.confirm(value);
    if (!link->cells->confirmations.push(LinkConfirmation{token, value})) {
      // With the queue full the token is lost, but the gain above stays confirmed. The flag tells
      // the thread about the loss, and the wake makes it look.
      link->cells->confirmation_overflow.store(true);
      link->cells->wake.notify();
      return 0;
    }
    link->cells->wake.notify();
    return 1;
  });
}

int brindlex_daemon_link_observe_gain(BrindlexDaemonLink* link, float value, uint32_t cause) noexcept {  // real-time
  return guarded_entry<int>(0, [&] {
    if (link == nullptr || !is_normalized(value) || cause < BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR ||
        cause > BRINDLEX_GAIN_CAUSE_OTHER) {
      return 0;
    }
    // The range check above comes first because the cast itself would turn any number into a
    // GainCause.
    link->cells->gain.observe(value, static_cast<GainCause>(cause));
    link->cells->wake.notify();
    return 1;
  });
}

int brindlex_daemon_link_take_identity_conflict(BrindlexDaemonLink* link) noexcept {
  return guarded_entry<int>(0, [&] {
    if (link == nullptr) return 0;
    // Reading clears the flag in one step, so a conflict is reported to one caller once.
    return link->cells->identity_conflict.exchange(false) ? 1 : 0;
  });
}

int brindlex_daemon_link_daemon_unreachable(const BrindlexDaemonLink* link) noexcept {
  return guarded_entry<int>(0, [&] {
    if (link == nullptr) return 0;
    // Only reads the flag, so unlike the identity conflict it can be asked repeatedly.
    return link->cells->daemon_unreachable.load() ? 1 : 0;
  });
}

}  // extern "C"

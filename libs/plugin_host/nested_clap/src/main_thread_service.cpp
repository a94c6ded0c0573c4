#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"

#include <filesystem>
#include <variant>

#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/voice/voice_actions.hpp"
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

std::unexpected<NestedClapError> fail(Kind kind, const char* message) { return std::unexpected(NestedClapError{kind, message}); }

json::Value flag(const char* key) {
  json::Value value = json::Value::object();
  value.set(key, true);
  return value;
}

// The instrument's status and note map, as the voice client reads them.
voice::VoiceReply voice_status(const clap_plugin_t& plugin) {
  auto status = voice::clap_voice_read_status(plugin);
  if (!status) {
    return std::unexpected(status.error().text());
  }
  auto notes = voice::clap_voice_read_note_map(plugin);
  if (!notes) {
    return std::unexpected(notes.error().text());
  }
  json::Value reply = json::Value::object();
  reply.set("status", json::to_value(*status));
  reply.set("notes", json::to_value(*notes));
  return reply;
}

// Starts the voice service once, at the first call that finds the plugin processing, and answers
// at most one of its requests. Nothing here ends the service call: a failed action is the
// client's answer, and a service that cannot start is not tried again.
void serve_voice(NestedClapInstance& instance, NestedHostShared::Clock::time_point now) {
  const clap_plugin_t& plugin = instance.plugin();
  if (instance.processing_active() && instance.take_voice_server_attempt() && !instance.runtime_directory().empty() &&
      voice::clap_voice_is_compatible(plugin)) {
    const std::string& folder = instance.runtime_directory();
    auto started = voice::voice_instrument_server_start(
        std::filesystem::path(std::u8string(folder.begin(), folder.end())), instance.identities().source_id.uuid(),
        instance.identities().instance_id.uuid(), instance.voice_notes().release_flag());
    if (started) {
      instance.voice_server().emplace(std::move(*started));
    }
  }
  std::optional<voice::VoiceInstrumentServer>& server = instance.voice_server();
  if (!server) {
    return;
  }
  std::optional<voice::VoiceOwnerRequest> request = server->take_request();
  if (!request) {
    return;
  }
  if (!instance.processing_active() || now > request->deadline) {
    request->reply.deliver(std::unexpected(std::string("Voice instrument request expired or inactive")));
    return;
  }
  voice::VoiceReply reply = std::visit(
      [&](const auto& operation) -> voice::VoiceReply {
        using Operation = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Operation, voice::VoiceStatusOperation>) {
          return voice_status(plugin);
        } else if constexpr (std::is_same_v<Operation, voice::VoiceTakeOperation>) {
          // A new take replaces the bank the held keys play from.
          instance.voice_notes().request_release();
          if (auto imported = voice::clap_voice_import(plugin, operation.samples, operation.sample_rate); !imported) {
            return std::unexpected(imported.error().text());
          }
          return flag("accepted");
        } else if constexpr (std::is_same_v<Operation, voice::VoiceNoteOperation>) {
          if (auto pushed = instance.voice_notes().push(operation.note, operation.velocity); !pushed) {
            return std::unexpected(pushed.error().text());
          }
          return flag("accepted");
        } else {
          instance.voice_notes().request_release();
          return flag("released");
        }
      },
      request->operation);
  request->reply.deliver(std::move(reply));
}

constexpr char kCaptureOverBudget[] = "Native capture exceeded the UI budget";

// The container's mirror session: a background editor is opened while viewers want frames, captured
// for them, and destroyed once nobody wants any. Capture problems go to the session, never end the
// service call. (An editor on the isolated mirror desktop is served by the native host instead.)
void serve_mirror(NestedClapInstance& instance) {
  std::unique_ptr<editor::NestedMirrorSession>& session = instance.mirror_session();
  if (!session) {
    return;
  }
  editor::NestedClapEditor& editor = instance.editor();
  const editor::MirrorPendingWork work = session->mirror_take_pending_work();
  if (session->mirror_capture_wanted() == editor::MirrorCaptureWanted::not_wanted && instance.background_opened_on_demand()) {
    editor.private_editor = false;
    instance.set_background_opened_on_demand(false);
    (void)editor::nested_clap_editor_destroy(editor);  // a plugin without destroy only loses its windows
  }
  if (!work.frame_requested) {
    return;
  }
  if (!editor.private_editor) {
    editor.private_editor = true;
    instance.set_background_opened_on_demand(true);
  }
  auto captured = [&]() -> base::Result<platform::WindowImage, std::string> {
    if (!editor.window) {
      if (auto opened = editor::nested_clap_editor_open(editor, instance.plugin(), std::nullopt, 1.0); !opened) {
        return std::unexpected(opened.error().text());
      }
    }
    auto image = editor::nested_clap_editor_background_image(editor);
    if (!image) {
      return std::unexpected(image.error().text());
    }
    return std::move(*image);
  }();
  base::Result<void, std::string> published{};
  if (captured) {
    published = session->mirror_publish_frame(captured->width, captured->height, captured->pixels);
  } else {
    published = std::unexpected(captured.error());
  }
  if (!published && !(published.error() == kCaptureOverBudget && session->mirror_capture_retry_take())) {
    session->mirror_capture_failed("DAW editor capture failed: " + published.error());
  }
}

}  // namespace

base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(NestedClapInstance& instance,
                                                                                NestedHostShared::Clock::time_point now) {
  // The settle window runs on the same monotonic clock as the timers.
  NestedHostShared& shared = instance.host_shared();
  const clap_plugin_t& plugin = instance.plugin();
  serve_voice(instance, now);
  serve_mirror(instance);
  int calls = 0;
  // A request made inside on_main_thread is served in the same call, up to the bound.
  while (shared.callback_requested.exchange(0, std::memory_order_acq_rel) != 0) {
    if (calls == kMainThreadCallBound) {
      // The refused request stays pending for the next call.
      shared.callback_requested.store(1, std::memory_order_release);
      return fail(Kind::capacity, "nested CLAP callback service bound was reached");
    }
    if (plugin.on_main_thread != nullptr) {
      plugin.on_main_thread(&plugin);
    }
    ++calls;
    shared.main_thread_callbacks_served.fetch_add(1, std::memory_order_relaxed);
  }
  const std::vector<clap_id> due = shared.nested_host_due_timers(now);
  if (!due.empty()) {
    const auto* timers =
        static_cast<const clap_plugin_timer_support_t*>(plugin_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
    if (timers == nullptr) {
      return fail(Kind::plugin, "nested plugin registered timers without clap.timer-support");
    }
    if (timers->on_timer == nullptr) {
      return fail(Kind::plugin, "timer extension omitted on_timer");
    }
    for (clap_id id : due) {
      if (calls == kMainThreadCallBound) {
        return fail(Kind::capacity, "nested CLAP timer service bound was reached");
      }
      timers->on_timer(&plugin, id);
      ++calls;
      shared.timer_calls_made.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!instance.nested_clap_needs_metadata_refresh()) {
    const bool flush_requested = shared.parameter_flush_requested.exchange(0, std::memory_order_acq_rel) != 0;
    if (flush_requested) {
      if (auto refreshed = instance.nested_clap_refresh_values(false); !refreshed) {
        return std::unexpected(refreshed.error());
      }
    }
    if (auto tracked = instance.nested_clap_track_state_changes(); !tracked) {
      return std::unexpected(tracked.error());
    }
    if (auto settled = instance.nested_clap_settle_after_load(flush_requested, now); !settled) {
      return std::unexpected(settled.error());
    }
  }
  if (auto flushed = instance.nested_clap_inactive_flush(); !flushed) {
    return std::unexpected(flushed.error());
  }
  NestedHostRequests requests;
  const std::uint32_t bits = shared.gui_requests.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t size = shared.requested_editor_size.exchange(0, std::memory_order_acq_rel);
  const auto width = static_cast<std::uint32_t>(size >> 32);
  const auto height = static_cast<std::uint32_t>(size & 0xFFFFFFFFU);
  if ((bits & kGuiResizeRequested) != 0 && width >= 1 && width <= kMaximumEditorSide && height >= 1 &&
      height <= kMaximumEditorSide && std::uint64_t{width} * height <= kMaximumEditorPixels) {
    requests.resize_requested = true;
    requests.width = width;
    requests.height = height;
    editor::NestedClapEditor& editor = instance.editor();
    if (editor.window) {
      // The plugin already chose this size: only the container follows it.
      editor.size = editor::EditorSize{width, height};
      if (auto sized = editor.window->resize(width, height); !sized) {
        return std::unexpected(NestedClapError{Kind::system, sized.error().text()});
      }
    }
  }
  requests.show_requested = (bits & kGuiShowRequested) != 0;
  requests.hide_requested = (bits & kGuiHideRequested) != 0;
  requests.closed = (bits & kGuiClosed) != 0;
  requests.closed_and_destroyed = shared.closed_and_destroyed.exchange(0, std::memory_order_acq_rel) != 0;
  requests.bridge_ready = instance.nested_clap_bridge_service();
  return requests;
}

}  // namespace brindlex::plugin_host::nested_clap

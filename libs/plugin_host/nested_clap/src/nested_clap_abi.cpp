#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

#include "abi_handles.hpp"

#include <clap/clap.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "brindlex/base/text.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/c_abi/text_out.hpp"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_open_with.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/owned_bytes.hpp"
#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

using brindlex::plugin_host::nested_clap::ClapStateError;
using brindlex::plugin_host::nested_clap::InputChannel;
using brindlex::plugin_host::nested_clap::MailboxReader;
using brindlex::plugin_host::nested_clap::NestedActivation;
using brindlex::plugin_host::nested_clap::NestedAudioProcessor;
using brindlex::plugin_host::nested_clap::NestedClapInstance;
using brindlex::plugin_host::nested_clap::NestedClapLoadRequest;
using brindlex::plugin_host::nested_clap::OutputChannel;
using brindlex::plugin_host::nested_clap::ParameterMailbox;
using brindlex::plugin_host::nested_clap::ProcessorErrorSlot;

namespace {

constexpr int32_t kOk = BRINDLEX_STATUS_OK;
constexpr int32_t kInvalid = BRINDLEX_STATUS_INVALID_ARGUMENT;
constexpr int32_t kEmptied = BRINDLEX_STATUS_WRONG_STATE;
constexpr int32_t kFailed = BRINDLEX_STATUS_FAILED;
constexpr uint64_t kLargestText = 1048576;

// Copies a text by the length rule: the length with its NUL, copied only when it all fits.
uint64_t text_by_length(std::string_view text, char* destination, uint64_t capacity) {
  const uint64_t needed = text.size() + 1;
  if (needed <= kLargestText) {
    static_cast<void>(brindlex::c_abi::copy_whole_text(
        text, destination, static_cast<std::size_t>(std::min<uint64_t>(capacity, std::numeric_limits<std::size_t>::max()))));
  }
  return needed;
}

// Copies as much of a text as fits, cut to capacity - 1 bytes and NUL-terminated.
// A failure's text, as every C interface of the core copies it.
uint64_t text_truncated(std::string_view text, char* destination, uint64_t capacity) {
  return brindlex::c_abi::copy_cut_text(
      text, destination, static_cast<std::size_t>(std::min<uint64_t>(capacity, std::numeric_limits<std::size_t>::max())));
}

}  // namespace

struct brindlex_nested_param_sender {
  std::shared_ptr<ParameterMailbox> mailbox;
};

struct brindlex_nested_param_receiver {
  std::shared_ptr<ParameterMailbox> mailbox;
  MailboxReader reader;
};

extern "C" {

int32_t brindlex_nested_clap_open(const char* bundle_path, const char* plugin_id, const char* instance_key,
                                  const char* runtime_directory, const uint8_t* identity_document,
                                  uint64_t identity_length, brindlex_nested_clap_context** context_out,
                                  char* error_buffer, uint64_t error_capacity, uint32_t mode) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    return brindlex_nested_clap_open_with(nullptr, bundle_path, plugin_id, instance_key, runtime_directory,
                                          identity_document, identity_length, context_out, error_buffer, error_capacity,
                                          mode);
  });
}

}  // extern "C"

namespace {

// The private editor flag: an editor hosted without a parent window whose input comes only as
// remote input. On the mirror desktop the editor takes a slot of its thread's table (its background
// parent is shown at its cascaded place, where the capture reads it). Switched off, an editor made
// without a parent goes, so that the next open embeds a new one, and its picture is no longer
// wanted.
void set_private_editor(brindlex_nested_clap_context& context, bool on) {
  namespace native_mirror = brindlex::plugin_host::native_mirror;
  NestedClapInstance& instance = *context.instance;
  brindlex::plugin_host::editor::NestedClapEditor& editor = instance.editor();
  editor.private_editor = on;
  if (on) {
    if (!editor.window && native_mirror::mirror_desktop_active_flag()) {
      editor.table = &brindlex::platform::RetainedEditor::thread_table();
    }
    return;
  }
  instance.mirror().set_private_image_capture(false);
  if (editor.window && editor.parentless) {
    (void)instance.mirror().forward_input(editor, instance.plugin(), native_mirror::CancelInput{}, 0);
    (void)brindlex::plugin_host::editor::nested_clap_editor_destroy(editor);  // gone whatever the plugin says
  }
}

// A shared editor opens without a parent window (whatever the caller gives), its picture wanted from
// now on, and hosted privately on the mirror desktop; it is never resizable from outside.
brindlex::base::Result<brindlex::plugin_host::editor::EditorSize, std::string> open_shared_editor(
    brindlex_nested_clap_context& context, double scale) {
  NestedClapInstance& instance = *context.instance;
  brindlex::plugin_host::editor::NestedClapEditor& editor = instance.editor();
  set_private_editor(context, true);
  brindlex::plugin_host::editor::EditorSize size = editor.size;
  if (!editor.window) {
    auto opened = brindlex::plugin_host::editor::nested_clap_editor_open(editor, instance.plugin(), std::nullopt, scale);
    if (!opened) return std::unexpected(opened.error().text());
    size = opened->size;
  }
  instance.mirror().set_private_image_capture(true);
  if (auto hosted = instance.mirror().require_private(editor, instance.plugin()); !hosted) {
    return std::unexpected(std::move(hosted.error()));
  }
  return size;
}

// Closing (or hiding) a shared editor lets go of the editor host's gesture and of the picture; the
// editor itself stays for the next open.
brindlex::base::Result<void, std::string> close_shared_editor(brindlex_nested_clap_context& context) {
  NestedClapInstance& instance = *context.instance;
  if (auto released = instance.mirror().forward_input(instance.editor(), instance.plugin(),
                                                      brindlex::plugin_host::native_mirror::CancelInput{}, 0);
      !released) {
    return released;
  }
  instance.mirror().set_private_image_capture(false);
  return {};
}

}  // namespace

int32_t brindlex_nested_clap_open_with(const brindlex::plugin_host::nested_clap::NestedBridgeServices* services,
                                       const char* bundle_path, const char* plugin_id, const char* instance_key,
                                       const char* runtime_directory, const uint8_t* identity_document,
                                       uint64_t identity_length, brindlex_nested_clap_context** context_out,
                                       char* error_buffer, uint64_t error_capacity, uint32_t mode) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    if (mode > BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT || bundle_path == nullptr || instance_key == nullptr || context_out == nullptr) {
      return kInvalid;
    }
    *context_out = nullptr;
    auto failure = [&](const std::string& text) {
      text_truncated(text, error_buffer, error_capacity);
      return kFailed;
    };
    if (!brindlex::base::is_valid_utf8(bundle_path)) {
      return failure("nested bundle path is not UTF-8");
    }
    if (!brindlex::base::is_valid_utf8(instance_key)) {
      return failure("nested instance key is not UTF-8");
    }
    if (mode != BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT && runtime_directory != nullptr && !brindlex::base::is_valid_utf8(runtime_directory)) {
      return failure("nested runtime directory is not UTF-8");
    }
    if (identity_length > 0 && identity_document == nullptr) {
      return failure("non-empty nested payload has a null pointer");
    }
    if (mode == BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR &&
        !(brindlex::plugin_host::native_mirror::native_owner_is_recorded() &&
          brindlex::plugin_host::native_mirror::mirror_desktop_active_flag())) {
      // Only brindlex-native-host's hosting thread, on its private display, hosts a shared editor.
      return failure("Shared editor requires its isolated native host process");
    }
    // An insert gets no runtime directory; the main plugin finds the plugin's own when given none.
    std::optional<std::filesystem::path> directory;
    if (mode != BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT && runtime_directory != nullptr) {
      directory = std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(runtime_directory)));
    } else if (mode != BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT && services != nullptr && services->runtime_directory) {
      directory = services->runtime_directory();
    }
    NestedClapLoadRequest request{bundle_path, instance_key,
                                  plugin_id == nullptr ? std::nullopt : std::optional<std::string>(plugin_id),
                                  directory.has_value(), std::nullopt,
                                  directory ? brindlex::platform::path_text(*directory) : std::string()};
    if (identity_length > 0) {
      request.identity_document = std::string(reinterpret_cast<const char*>(identity_document), identity_length);
    }
    std::optional<brindlex::plugin_host::nested_clap::NestedBridgeStart> bridge;
    if (services != nullptr && directory) {
      bridge.emplace(brindlex::plugin_host::nested_clap::NestedBridgeStart{*directory, *services});
    }
    auto instance = NestedClapInstance::nested_clap_instance_create(request, mode == BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT, bridge ? &*bridge : nullptr);
    if (!instance) {
      return failure(instance.error().text());
    }
    auto* context = new brindlex_nested_clap_context{};
    context->instance = std::move(*instance);
    context->rack_insert = mode == BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT;
    context->editor_host = brindlex::plugin_host::nested_clap::NestedEditorInputHost(mode == BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR);
    if (context->editor_host.shared()) {
      set_private_editor(*context, true);  // a shared editor is private from the start
    }
    *context_out = context;
    return kOk;
  });
}

extern "C" {

void brindlex_nested_clap_free(brindlex_nested_clap_context* context) noexcept {
  brindlex::c_abi::guarded_entry([&] { delete context; });
}

uint64_t brindlex_nested_clap_error_text(const brindlex_nested_clap_context* context, char* destination,
                                         uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr) {
      return 0;
    }
    return text_by_length(context->instance->nested_clap_diagnostics_text().value_or(""), destination, capacity);
  });
}

uint64_t brindlex_nested_clap_info_text(const brindlex_nested_clap_context* context, uint32_t which,
                                        char* destination, uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr) {
      return 0;
    }
    const NestedClapInstance& instance = *context->instance;
    switch (which) {
      case BRINDLEX_NESTED_CLAP_INFO_BUNDLE_PATH:
        return text_by_length(instance.bundle_path(), destination, capacity);
      case BRINDLEX_NESTED_CLAP_INFO_PLUGIN_ID:
        return text_by_length(instance.plugin_id(), destination, capacity);
      case BRINDLEX_NESTED_CLAP_INFO_PLUGIN_NAME:
        return text_by_length(instance.plugin_name(), destination, capacity);
      case BRINDLEX_NESTED_CLAP_INFO_PLUGIN_VERSION:
        return text_by_length(instance.plugin_version().value_or(""), destination, capacity);
      case BRINDLEX_NESTED_CLAP_INFO_INSTANCE_ID:
        return text_by_length(instance.nested_clap_instance_identity_text(), destination, capacity);
      case BRINDLEX_NESTED_CLAP_INFO_SOURCE_ID:
        return text_by_length(instance.identities().source_id.text(), destination, capacity);
      default:
        return 0;
    }
  });
}

uint64_t brindlex_nested_clap_last_error(const brindlex_nested_clap_context* context, char* destination,
                                         uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr) {
      return text_truncated({}, destination, capacity);
    }
    if (!context->last_error.empty()) {
      return text_truncated(context->last_error, destination, capacity);
    }
    return text_truncated(context->error_slot->read().value_or(""), destination, capacity);
  });
}

uint32_t brindlex_nested_clap_latency(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<uint32_t>(0, [&]() -> uint32_t {
    if (context == nullptr || !context->instance->processing_active()) {
      return 0;
    }
    const clap_plugin_t& plugin = context->instance->plugin();
    const auto* latency = static_cast<const clap_plugin_latency_t*>(
        brindlex::plugin_host::nested_clap::plugin_extension(plugin, CLAP_EXT_LATENCY));
    return latency == nullptr || latency->get == nullptr ? 0 : latency->get(&plugin);
  });
}

uint32_t brindlex_nested_clap_tail(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<uint32_t>(0, [&]() -> uint32_t {
    if (context == nullptr || !context->instance->processing_active()) {
      return 0;
    }
    const clap_plugin_t& plugin = context->instance->plugin();
    const auto* tail = static_cast<const clap_plugin_tail_t*>(
        brindlex::plugin_host::nested_clap::plugin_extension(plugin, CLAP_EXT_TAIL));
    return tail == nullptr || tail->get == nullptr ? 0 : tail->get(&plugin);
  });
}

brindlex_owned_bytes* brindlex_nested_clap_save_state(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_save_state");
    if (context == nullptr) {
      return nullptr;
    }
    auto saved = context->instance->nested_clap_state_save();
    if (!saved) {
      return nullptr;
    }
    return new brindlex_owned_bytes{std::move(*saved)};
  });
}

brindlex_owned_bytes* brindlex_nested_clap_save_identities(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    if (context == nullptr) {
      return nullptr;
    }
    auto document = context->instance->nested_clap_identity_document();
    if (!document) {
      return nullptr;
    }
    return new brindlex_owned_bytes{std::vector<uint8_t>(document->begin(), document->end())};
  });
}

int32_t brindlex_nested_clap_restore_state(brindlex_nested_clap_context* context, const uint8_t* bytes,
                                           uint64_t length) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_restore_state");
    if (context == nullptr || (length > 0 && bytes == nullptr)) {
      return kInvalid;
    }
    const std::span<const uint8_t> state(bytes, length);
    return context->instance->nested_clap_state_restore(state) ? kOk : kFailed;
  });
}

int32_t brindlex_nested_clap_load_state(brindlex_nested_clap_context* context, const uint8_t* bytes, uint64_t length) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_load_state");
    // Bounded as clap.state bounds a load: a longer blob could never reach the plugin anyway.
    if (context == nullptr || bytes == nullptr || length < 1 || length > brindlex::plugin_host::nested_clap::kClapStateCap) {
      return kInvalid;
    }
    if (auto restored = context->instance->nested_clap_audition_restore(std::span<const uint8_t>(bytes, length));
        !restored) {
      context->last_error = restored.error().text();
      return kFailed;
    }
    return kOk;
  });
}

brindlex_owned_bytes* brindlex_nested_clap_audition_snapshot(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    if (context == nullptr) {
      return nullptr;
    }
    auto fingerprint = context->instance->nested_clap_sound_fingerprint();
    if (!fingerprint) {
      context->last_error = fingerprint.error().text();
      return nullptr;
    }
    return new brindlex_owned_bytes{std::vector<uint8_t>(fingerprint->begin(), fingerprint->end())};
  });
}

brindlex_owned_bytes* brindlex_nested_clap_save_favorites(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    if (context == nullptr) {
      return nullptr;
    }
    const std::string document = context->instance->presets().save_favorites();
    return new brindlex_owned_bytes{std::vector<uint8_t>(document.begin(), document.end())};
  });
}

int32_t brindlex_nested_clap_restore_favorites(brindlex_nested_clap_context* context, const uint8_t* bytes,
                                               uint64_t length) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    // The store checks the bound itself and keeps what it refuses, to be saved back unchanged.
    if (context == nullptr || (length > 0 && bytes == nullptr)) {
      return kInvalid;
    }
    const std::string_view document(length > 0 ? reinterpret_cast<const char*>(bytes) : "", length);
    return context->instance->presets().restore_favorites(document) ? kOk : kInvalid;
  });
}

bool brindlex_nested_clap_take_dirty(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    if (context == nullptr) {
      return false;
    }
    return context->instance->presets().take_favorites_changed();
  });
}

int32_t brindlex_nested_clap_preset_state(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(0, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_preset_state");
    if (context == nullptr) {
      return 0;
    }
    return brindlex::plugin_host::nested_clap::nested_clap_preset_state(*context->instance);
  });
}

int32_t brindlex_nested_clap_apply_preset(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_apply_preset");
    if (context == nullptr) {
      return kInvalid;
    }
    if (auto applied = brindlex::plugin_host::nested_clap::nested_clap_apply_pending_preset(*context->instance); !applied) {
      context->last_error = "Preset operation failed: " + applied.error().text();
      return kFailed;
    }
    return kOk;
  });
}

uint32_t brindlex_nested_clap_param_count(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<uint32_t>(0, [&]() -> uint32_t {
    if (context == nullptr) {
      return 0;
    }
    const std::size_t count = context->instance->exposed_parameters().size();
    return count > UINT32_MAX ? 0 : static_cast<uint32_t>(count);
  });
}

uint64_t brindlex_nested_clap_param_info(const brindlex_nested_clap_context* context, uint32_t position,
                                         float* value_out, float* default_out, int32_t* id_out,
                                         int32_t* step_count_out, char* name, uint64_t name_capacity, char* label,
                                         uint64_t label_capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr || position >= context->instance->exposed_parameters().size()) {
      return 0;
    }
    std::vector<brindlex::plugin_host::nested_clap::NestedParameterProxy> proxies;
    brindlex::plugin_host::nested_clap::nested_parameter_proxy_collect(
        std::span(context->instance->exposed_parameters()).subspan(position, 1), position, proxies);
    const auto& proxy = proxies.front();
    if (value_out != nullptr) {
      *value_out = proxy.normalized_current;
    }
    if (default_out != nullptr) {
      *default_out = proxy.normalized_default;
    }
    if (id_out != nullptr) {
      *id_out = static_cast<int32_t>(proxy.native_id);
    }
    if (step_count_out != nullptr) {
      *step_count_out = static_cast<int32_t>(proxy.steps);
    }
    // CLAP parameters have no unit label.
    if (label != nullptr && label_capacity > 0) {
      label[0] = '\0';
    }
    return text_by_length(proxy.name, name, name_capacity);
  });
}

namespace {
const clap_plugin_params_t* params_of(const clap_plugin_t& plugin) {
  return static_cast<const clap_plugin_params_t*>(brindlex::plugin_host::nested_clap::plugin_extension(plugin, CLAP_EXT_PARAMS));
}
}  // namespace

// The plugin formats its own values: the normalized value goes back to its range first.
uint64_t brindlex_nested_clap_param_text(const brindlex_nested_clap_context* context, uint32_t position,
                                         double normalized, char* text, uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr || position >= context->instance->exposed_parameters().size() || !std::isfinite(normalized)) {
      return 0;
    }
    const auto& entry = context->instance->exposed_parameters()[position];
    const clap_plugin_t& plugin = context->instance->plugin();
    const clap_plugin_params_t* params = params_of(plugin);
    if (params == nullptr) return 0;
    const double value = brindlex::plugin_host::hosted_bridge::native_parameter_denormalize(
        entry.minimum, entry.maximum, std::clamp(normalized, 0.0, 1.0));
    auto formatted = brindlex::plugin_host::nested_clap::clap_param_value_text(plugin, *params, entry.native_id, value);
    if (!formatted || !formatted->has_value()) return 0;
    return text_by_length(**formatted, text, capacity);
  });
}

bool brindlex_nested_clap_param_value_for_text(const brindlex_nested_clap_context* context, uint32_t position,
                                               const char* text, double* normalized_out) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    if (context == nullptr || text == nullptr || normalized_out == nullptr ||
        position >= context->instance->exposed_parameters().size()) {
      return false;
    }
    const auto& entry = context->instance->exposed_parameters()[position];
    const clap_plugin_t& plugin = context->instance->plugin();
    const clap_plugin_params_t* params = params_of(plugin);
    double value = 0;
    if (params == nullptr || params->text_to_value == nullptr || !params->text_to_value(&plugin, entry.native_id, text, &value)) {
      return false;
    }
    auto normalized = brindlex::plugin_host::hosted_bridge::native_parameter_normalize(entry.minimum, entry.maximum,
                                                                                       std::clamp(value, entry.minimum, entry.maximum));
    if (!normalized) return false;
    *normalized_out = *normalized;
    return true;
  });
}

int32_t brindlex_nested_clap_metadata_changed(brindlex_nested_clap_context* context, uint8_t* changed_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_metadata_changed");
    if (context == nullptr || changed_out == nullptr) {
      return kInvalid;
    }
    NestedClapInstance& instance = *context->instance;
    if (instance.processing_active()) {
      context->last_error = "metadata refresh requires inactive audio";
      return kFailed;
    }
    if (instance.host_shared().parameter_rescan_requested.load() != 0) {
      if (auto refreshed = instance.nested_clap_refresh_metadata(false); !refreshed) {
        context->last_error = refreshed.error().text();
        return kFailed;
      }
    }
    *changed_out = instance.metadata_changed() ? 1 : 0;
    return kOk;
  });
}

bool brindlex_nested_clap_needs_refresh(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    return context != nullptr && context->instance->nested_clap_needs_metadata_refresh();
  });
}

brindlex_nested_param_sender* brindlex_nested_clap_param_sender(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_nested_param_sender*>(nullptr, [&]() -> brindlex_nested_param_sender* {
    if (context == nullptr) {
      return nullptr;
    }
    return new brindlex_nested_param_sender{context->instance->mailbox()};
  });
}

brindlex_nested_param_receiver* brindlex_nested_clap_param_receiver(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_nested_param_receiver*>(nullptr, [&]() -> brindlex_nested_param_receiver* {
    if (context == nullptr) {
      return nullptr;
    }
    std::optional<MailboxReader> reader = context->instance->take_proxy_reader();
    if (!reader) {
      context->last_error = "nested proxy reader was already taken";
      return nullptr;
    }
    context->instance->clear_metadata_changed();
    return new brindlex_nested_param_receiver{context->instance->mailbox(), std::move(*reader)};
  });
}

bool brindlex_nested_clap_param_push(brindlex_nested_param_sender* sender, uint32_t position, float value,
                                     uint32_t kind) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    if (sender == nullptr || kind < 1 || kind > 4) {
      return false;
    }
    return sender->mailbox->param_mailbox_write(position, value, static_cast<uint8_t>(kind));
  });
}

bool brindlex_nested_clap_param_pop(brindlex_nested_param_receiver* receiver,
                                    brindlex_hosted_parameter_event* event_out) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    if (receiver == nullptr || event_out == nullptr) {
      return false;
    }
    const auto event = receiver->mailbox->param_mailbox_drain(receiver->reader);
    if (!event) {
      return false;
    }
    *event_out = brindlex_hosted_parameter_event{static_cast<uint32_t>(event->position), event->value, event->kind};
    return true;
  });
}

void brindlex_nested_clap_param_sender_free(brindlex_nested_param_sender* sender) noexcept {
  brindlex::c_abi::guarded_entry([&] { delete sender; });
}
void brindlex_nested_clap_param_receiver_free(brindlex_nested_param_receiver* receiver) noexcept {
  brindlex::c_abi::guarded_entry([&] { delete receiver; });
}

}  // extern "C"

namespace {

// The focus sample (published to the mirror session's viewers when there is a session), then the
// queued input, delivered from the editor host's own view.
brindlex::base::Result<void, std::string> deliver_editor_input(brindlex_nested_clap_context& context) {
  namespace native_mirror = brindlex::plugin_host::native_mirror;
  NestedClapInstance& instance = *context.instance;
  auto& mirror = instance.mirror();
  const auto now = std::chrono::steady_clock::now();
  if (auto sample = context.editor_host.sample_focus(mirror.private_image_capture(), now);
      sample && mirror.desktop_session() != nullptr) {
    native_mirror::mirror_set_owner_status(*mirror.desktop_session()->state(), *sample);
  }
  return context.editor_host.deliver_queued(
      [&](const native_mirror::Input& event) {
        return mirror.forward_input(instance.editor(), instance.plugin(), event, 0);
      },
      now);
}

}  // namespace

extern "C" {

int32_t brindlex_nested_clap_flush_inactive(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_flush_inactive");
    if (context == nullptr) {
      return kInvalid;
    }
    if (auto flushed = context->instance->nested_clap_inactive_flush(); !flushed) {
      context->last_error = flushed.error().text();
      return kFailed;
    }
    return kOk;
  });
}

int32_t brindlex_nested_clap_poll_requests(brindlex_nested_clap_context* context,
                                           brindlex_nested_host_requests* requests_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_poll_requests");
    if (context == nullptr || requests_out == nullptr) {
      return kInvalid;
    }
    if (context->editor_host.shared()) {
      // A shared editor first gets what was queued for it since the last poll.
      if (auto delivered = deliver_editor_input(*context); !delivered) {
        context->last_error = std::move(delivered.error());
        return kFailed;
      }
    }
    auto served = brindlex::plugin_host::nested_clap::nested_clap_main_thread_service(*context->instance);
    if (!served) {
      return kFailed;  // the text is dropped; the next poll retries the duties left undone
    }
    const auto& requests = *served;
    uint32_t bits = 0;
    bits |= requests.resize_requested ? uint32_t{BRINDLEX_NESTED_REQUEST_RESIZE} : 0U;
    bits |= requests.show_requested ? uint32_t{BRINDLEX_NESTED_REQUEST_SHOW} : 0U;
    bits |= requests.hide_requested ? uint32_t{BRINDLEX_NESTED_REQUEST_HIDE} : 0U;
    bits |= requests.closed ? uint32_t{BRINDLEX_NESTED_REQUEST_CLOSED} : 0U;
    bits |= requests.closed_and_destroyed ? uint32_t{BRINDLEX_NESTED_REQUEST_DESTROYED} : 0U;
    bits |= requests.bridge_ready ? uint32_t{BRINDLEX_NESTED_REQUEST_BRIDGE_READY} : 0U;
    *requests_out = brindlex_nested_host_requests{bits, requests.resize_requested ? requests.width : 0U,
                                                  requests.resize_requested ? requests.height : 0U};
    return kOk;
  });
}

namespace {

uint64_t packed_size(uint32_t width, uint32_t height) { return uint64_t{width} | (uint64_t{height} << 32); }

// Remote input for a shared editor waits in the editor host's queue until the next request poll;
// a direct editor takes its input from the window system itself.
int32_t enqueue_editor_input(brindlex_nested_clap_context& context, const brindlex::plugin_host::native_mirror::Input& event) {
  auto queued = context.editor_host.enqueue(event);
  if (!queued) {
    context.last_error = std::move(queued.error());
    return kFailed;
  }
  return kOk;
}

}  // namespace

int32_t brindlex_nested_clap_editor_open(brindlex_nested_clap_context* context, void* parent_window, double scale,
                                         brindlex_nested_editor_size* size_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_open");
    if (context == nullptr || size_out == nullptr) {
      return kInvalid;
    }
    if (context->editor_host.shared()) {
      auto opened = open_shared_editor(*context, scale);
      if (!opened) {
        context->last_error = std::move(opened.error());
        return kFailed;
      }
      *size_out = brindlex_nested_editor_size{packed_size(opened->width, opened->height), 0};
      return kOk;
    }
    std::optional<brindlex::platform::X11WindowId> parent;
    if (parent_window != nullptr) {
      parent = static_cast<brindlex::platform::X11WindowId>(reinterpret_cast<uintptr_t>(parent_window));
    }
    NestedClapInstance& instance = *context->instance;
    auto opened = brindlex::plugin_host::editor::nested_clap_editor_open(instance.editor(), instance.plugin(), parent,
                                                                              scale);
    if (!opened) {
      return kFailed;
    }
    *size_out = brindlex_nested_editor_size{packed_size(opened->size.width, opened->size.height),
                                            static_cast<uint8_t>(opened->resizable ? 1 : 0)};
    return kOk;
  });
}

int32_t brindlex_nested_clap_editor_resize(brindlex_nested_clap_context* context, uint32_t width, uint32_t height,
                                           brindlex_nested_editor_size* size_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_resize");
    if (context == nullptr || size_out == nullptr || width < 1 || width > 8192 || height < 1 || height > 8192 ||
        uint64_t{width} * height > 33554432) {
      return kInvalid;
    }
    auto resized = brindlex::plugin_host::editor::nested_clap_editor_resize(context->instance->editor(), width, height);
    if (!resized) {
      return kFailed;
    }
    *size_out = brindlex_nested_editor_size{packed_size(resized->width, resized->height), 1};
    return kOk;
  });
}

int32_t brindlex_nested_clap_editor_show(brindlex_nested_clap_context* context, int32_t visible) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_show");
    if (context == nullptr) {
      return kInvalid;
    }
    if (context->editor_host.shared()) {
      // Shown is open at scale 1, hidden is closed.
      std::optional<std::string> failure;
      if (visible != 0) {
        if (auto opened = open_shared_editor(*context, 1.0); !opened) failure = std::move(opened.error());
      } else if (auto closed = close_shared_editor(*context); !closed) {
        failure = std::move(closed.error());
      }
      if (failure) {
        context->last_error = std::move(*failure);
        return kFailed;
      }
      return kOk;
    }
    return brindlex::plugin_host::editor::nested_clap_editor_set_visible(context->instance->editor(), visible != 0)
               ? kOk
               : kFailed;
  });
}

int32_t brindlex_nested_clap_editor_close(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_close");
    if (context == nullptr) {
      return kInvalid;
    }
    if (context->editor_host.shared()) {
      if (auto closed = close_shared_editor(*context); !closed) {
        context->last_error = std::move(closed.error());
        return kFailed;
      }
      return kOk;
    }
    brindlex::plugin_host::editor::NestedClapEditor& editor = context->instance->editor();
    if (editor.private_editor && editor.window) {
      // Kept for the next open: shown, and back in its background parent before the host window goes.
      if (!brindlex::plugin_host::editor::nested_clap_editor_set_visible(editor, true)) {
        return kFailed;
      }
      return editor.window->detach() ? kOk : kFailed;
    }
    return brindlex::plugin_host::editor::nested_clap_editor_destroy(editor) ? kOk : kFailed;
  });
}

int32_t brindlex_nested_clap_editor_private(brindlex_nested_clap_context* context, uint32_t private_mode) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_private");
    if (context == nullptr || private_mode > 1) {
      return kInvalid;
    }
    set_private_editor(*context, private_mode == 1);
    return kOk;
  });
}

bool brindlex_nested_clap_editor_input(brindlex_nested_clap_context* context, const uint8_t* bytes, uint64_t length) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    namespace native_mirror = brindlex::plugin_host::native_mirror;
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_input");
    if (context == nullptr || bytes == nullptr || length > native_mirror::kMaxInputJsonBytes) {
      return false;
    }
    auto event = native_mirror::input_from_json(std::string_view(reinterpret_cast<const char*>(bytes), length));
    if (!event || !native_mirror::native_input_event_is_valid(*event)) {
      return false;
    }
    return enqueue_editor_input(*context, *event) == kOk;
  });
}

int32_t brindlex_nested_clap_editor_pointer(brindlex_nested_clap_context* context, uint32_t type, double x, double y,
                                            uint32_t button) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    namespace native_mirror = brindlex::plugin_host::native_mirror;
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_pointer");
    if (context == nullptr || type > 5 || (type >= 1 && type <= 4 && button > 255)) {
      return kInvalid;
    }
    native_mirror::Input event = native_mirror::CancelInput{};
    if (type >= 1 && type <= 4) {
      // Types 1 to 4: down, move, up, double.
      static constexpr native_mirror::PointerPhase kPhases[] = {native_mirror::PointerPhase::down,
                                                                native_mirror::PointerPhase::move,
                                                                native_mirror::PointerPhase::up,
                                                                native_mirror::PointerPhase::double_click};
      event = native_mirror::PointerInput{kPhases[type - 1], x, y, static_cast<uint8_t>(button)};
    } else if (type == 5) {
      event = native_mirror::WheelInput{x, y, static_cast<int32_t>(button)};
    }
    return enqueue_editor_input(*context, event);
  });
}

// A shared editor's latest image, as the main-thread service last captured it.
uint64_t brindlex_nested_clap_editor_image(brindlex_nested_clap_context* context, uint8_t* destination,
                                           uint64_t capacity, int32_t* width_out, int32_t* height_out) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr || destination == nullptr || width_out == nullptr || height_out == nullptr) {
      return 0;
    }
    *width_out = 0;
    *height_out = 0;
    NestedClapInstance& instance = *context->instance;
    const auto& image = instance.mirror().editor_image();
    if (!instance.editor().private_editor || !image || image->pixels.size() > capacity) {
      return 0;
    }
    std::memcpy(destination, image->pixels.data(), image->pixels.size());
    *width_out = static_cast<int32_t>(image->width);
    *height_out = static_cast<int32_t>(image->height);
    return image->pixels.size();
  });
}

bool brindlex_nested_clap_editor_owns_message(brindlex_nested_clap_context* context,
                                              const brindlex_nested_editor_message* message) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    if (context == nullptr || message == nullptr || !context->editor_host.shared()) {
      return false;
    }
    return context->instance->mirror().owns_message(static_cast<brindlex::plugin_host::native_mirror::WindowId>(message->window),
                                                    message->message);
  });
}

void brindlex_nested_clap_editor_option(brindlex_nested_clap_context* context, uint32_t value) noexcept {
  brindlex::c_abi::guarded_entry([&] {
    if (context == nullptr) {
      return;
    }
    context->editor_host.report_focus(static_cast<uint8_t>(value & 0xFFU));
  });
}

int32_t brindlex_nested_clap_activate(brindlex_nested_clap_context* context, const brindlex_nested_activation* activation,
                                      brindlex_nested_clap_processor** processor_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_activate");
    if (context == nullptr || activation == nullptr || processor_out == nullptr) {
      return kInvalid;
    }
    *processor_out = nullptr;
    if (activation->maximum_frames < 0) {
      context->last_error = "Audio activation failed: nested frame bounds must fit 1..=8192";
      return kFailed;
    }
    const NestedActivation record{activation->sample_rate, activation->minimum_frames,
                                  static_cast<uint32_t>(activation->maximum_frames), activation->input_channels,
                                  activation->output_channels, activation->offline != 0};
    auto processor = brindlex::plugin_host::nested_clap::nested_clap_activate(*context->instance, record);
    if (!processor) {
      context->last_error = "Audio activation failed: " + processor.error().text();
      return kFailed;
    }
    auto* handle = new brindlex_nested_clap_processor{std::move(*processor), {}, std::nullopt, std::nullopt, {}};
    const double rate = activation->sample_rate;
    if (activation->offline == 0 && !context->rack_insert && rate >= 8000.0 && rate <= 192000.0 &&
        rate == static_cast<double>(static_cast<uint32_t>(rate))) {
      // Without a capture the instance still plays; only its outbound copy is missing.
      if (auto started = brindlex::plugin_host::outbound::outbound_audio_start_capture(static_cast<uint32_t>(rate))) {
        handle->outbound_writer.emplace(std::move(started->writer));
        handle->outbound_capture.emplace(std::move(started->owner));
      }
    }
    context->last_error.clear();
    context->error_slot = std::make_shared<ProcessorErrorSlot>();
    handle->error_slot = context->error_slot;
    *processor_out = handle;
    return kOk;
  });
}

int32_t brindlex_nested_clap_deactivate(brindlex_nested_clap_context* context, brindlex_nested_clap_processor* processor) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_deactivate");
    if (context == nullptr || processor == nullptr) {
      return kInvalid;
    }
    const std::unique_ptr<brindlex_nested_clap_processor> handle(processor);
    handle->audio_thread.report("nested processor");
    if (!handle->processor) {
      return kEmptied;
    }
    // The capture's worker is stopped and joined before the plugin stops.
    handle->outbound_writer.reset();
    handle->outbound_capture.reset();
    auto deactivated =
        brindlex::plugin_host::nested_clap::nested_clap_deactivate(*context->instance, std::move(handle->processor));
    if (!deactivated) {
      context->last_error = "Audio deactivation failed: " + deactivated.error().text();
      return kFailed;
    }
    return kOk;
  });
}

int32_t brindlex_nested_clap_process(brindlex_nested_clap_processor* processor, const float* const* inputs,
                                     uint32_t input_count, float* const* outputs, uint32_t output_count,
                                     uint32_t frames, const brindlex_block_midi_event* events, uint32_t event_count,
                                     const brindlex_block_transport* transport, uint8_t* status_out) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_process");
    if (processor == nullptr || outputs == nullptr || transport == nullptr || status_out == nullptr ||
        input_count > 64 || event_count > 256 || output_count < 1 || output_count > 64 ||
        (input_count > 0 && inputs == nullptr) || (event_count > 0 && events == nullptr) ||
        static_cast<uint32_t>(transport->time_signature_numerator) > 65535 ||
        static_cast<uint32_t>(transport->time_signature_denominator) > 65535) {
      return kInvalid;
    }
    std::array<InputChannel, 64> in{};
    std::array<OutputChannel, 64> out{};
    for (uint32_t channel = 0; channel < input_count; ++channel) {
      if (inputs[channel] == nullptr) {
        return kInvalid;
      }
      in[channel] = InputChannel{inputs[channel], frames};
    }
    for (uint32_t channel = 0; channel < output_count; ++channel) {
      if (outputs[channel] == nullptr) {
        return kInvalid;
      }
      out[channel] = OutputChannel{outputs[channel], frames};
    }
    if (!processor->processor) {
      return kEmptied;
    }
    auto status = processor->processor->nested_clap_process_block(std::span(in.data(), input_count),
                                                                  std::span(out.data(), output_count),
                                                                  std::span(events, event_count), *transport);
    if (!status) {
      processor->error_slot->record(status.error().text());
      return kFailed;
    }
    *status_out = *status;
    return kOk;
  });
}

int32_t brindlex_nested_clap_flush_parameters(brindlex_nested_clap_processor* processor) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_flush_parameters");
    if (processor == nullptr || !processor->processor) {
      return kInvalid;
    }
    auto flushed = processor->processor->nested_processor_flush_parameters();
    if (!flushed) {
      processor->error_slot->record(flushed.error().text());
      return kFailed;
    }
    return kOk;
  });
}

int32_t brindlex_nested_clap_reset(brindlex_nested_clap_processor* processor) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_reset");
    if (processor == nullptr || !processor->processor) {
      return kInvalid;
    }
    processor->processor->nested_clap_processor_reset();
    return kOk;
  });
}

void brindlex_nested_clap_publish_output(brindlex_nested_clap_processor* processor, const float* const* channels,
                                         uint32_t channel_count, uint32_t frames) noexcept {  // real-time
  brindlex::c_abi::guarded_entry([&] {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_publish_output");
    if (processor == nullptr || channels == nullptr || channel_count < 1 || channel_count > 2 || frames < 1 ||
        frames > brindlex::plugin_host::outbound::kOutboundMaxBlockFrames || !processor->outbound_writer) {
      return;
    }
    const float* left = channels[0];
    const float* right = channels[channel_count - 1];
    if (left == nullptr || right == nullptr) {
      return;
    }
    // A refused or dropped block is the capture's to count; the audio path goes on either way.
    processor->outbound_writer->push_block(left, frames, right, frames);
  });
}

}  // extern "C"

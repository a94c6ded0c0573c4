// The nested CLAP C interface: opening and freeing a context, and its texts.
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include "abi_handles.hpp"
#include "nested_clap_abi_common.hpp"

#include <clap/clap.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/base/text.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_open_with.hpp"

using brindlex::plugin_host::nested_clap::NestedClapInstance;
using brindlex::plugin_host::nested_clap::NestedClapLoadRequest;
using brindlex::plugin_host::nested_clap::abi::kOk;
using brindlex::plugin_host::nested_clap::abi::kInvalid;
using brindlex::plugin_host::nested_clap::abi::kFailed;
using brindlex::plugin_host::nested_clap::abi::text_by_length;
using brindlex::plugin_host::nested_clap::abi::text_truncated;
using brindlex::plugin_host::nested_clap::abi::set_private_editor;

extern "C" {

// Passing null services means that no bridge is started and that a null runtime_directory stays
// absent, with no service to ask for one.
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

// Bad arguments give kInvalid with no text and leave *context_out untouched. Later refusals give
// kFailed with a text cut to the error buffer, and *context_out is null by then. On kOk the caller
// owns the context and releases it with brindlex_nested_clap_free.
int32_t brindlex_nested_clap_open_with(const brindlex::plugin_host::nested_clap::NestedBridgeServices* services,
                                       const char* bundle_path, const char* plugin_id, const char* instance_key,
                                       const char* runtime_directory, const uint8_t* identity_document,
                                       uint64_t identity_length, brindlex_nested_clap_context** context_out,
                                       char* error_buffer, uint64_t error_capacity, uint32_t mode) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    // The comparison relies on rack insert being the highest mode value, so a mode added after it
    // must move this bound. plugin_id and runtime_directory may be null and are handled as absent
    // further down.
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
    // An insert ignores runtime_directory altogether, so unreadable text there does not make it
    // fail.
    if (mode != BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT && runtime_directory != nullptr && !brindlex::base::is_valid_utf8(runtime_directory)) {
      return failure("nested runtime directory is not UTF-8");
    }
    // A null document with length 0 is accepted and means that there is no identity document; only
    // a length without data is refused.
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
    // A directory given by the caller wins over the one the services would find. The char8_t
    // conversion makes the path read the bytes as UTF-8, which was checked above, and not in the
    // platform's narrow encoding, which can differ on Windows.
    if (mode != BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT && runtime_directory != nullptr) {
      directory = std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(runtime_directory)));
    } else if (mode != BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT && services != nullptr && services->runtime_directory) {
      directory = services->runtime_directory();
    }
    // The request carries both whether a directory is present and its text, which is empty when
    // there is none.
    NestedClapLoadRequest request{bundle_path, instance_key,
                                  plugin_id == nullptr ? std::nullopt : std::optional<std::string>(plugin_id),
                                  directory.has_value(), std::nullopt,
                                  directory ? brindlex::platform::path_text(*directory) : std::string()};
    if (identity_length > 0) {
      // The document is copied by its length and not up to a terminator, so zero bytes inside it
      // survive.
      request.identity_document = std::string(reinterpret_cast<const char*>(identity_document), identity_length);
    }
    std::optional<brindlex::plugin_host::nested_clap::NestedBridgeStart> bridge;
    // A bridge needs both services and a directory. As an insert never gets a directory, it never
    // gets a bridge either, even when services are passed.
    if (services != nullptr && directory) {
      bridge.emplace(brindlex::plugin_host::nested_clap::NestedBridgeStart{*directory, *services});
    }
    // The bridge pointer refers to a local of this call, so it must not be kept after the open
    // returns.
    auto instance = NestedClapInstance::nested_clap_instance_create(request, mode == BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT, bridge ? &*bridge : nullptr);
    if (!instance) {
      return failure(instance.error().text());
    }
    // The context is allocated only after the instance exists, so the refusals above have nothing
    // to free. It is handed out last, once its instance, mode and editor host are set, so the
    // caller does not receive a half-filled context.
    auto* context = new brindlex_nested_clap_context{};
    context->instance = std::move(*instance);
    context->rack_insert = mode == BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT;
    // The editor host starts from the instance's own clock, so its times can be compared with
    // later readings of that clock.
    context->editor_host = brindlex::plugin_host::nested_clap::NestedEditorInputHost(
        mode == BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR, context->instance->clock().now());
    if (context->editor_host.shared()) {
      set_private_editor(*context, true);  // a shared editor is private from the start
    }
    *context_out = context;
    return kOk;
  });
}

extern "C" {

// A null context is accepted, since deleting null does nothing. After the call the pointer must
// not be used again.
void brindlex_nested_clap_free(brindlex_nested_clap_context* context) noexcept {
  brindlex::c_abi::guarded_entry([&] { delete context; });
}

// Reads the instance's diagnostics, not the context's last error, which
// brindlex_nested_clap_last_error returns. Absent diagnostics are passed on as an empty text,
// while a null context returns 0 and leaves the destination untouched.
uint64_t brindlex_nested_clap_error_text(const brindlex_nested_clap_context* context, char* destination,
                                         uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr) {
      return 0;
    }
    return text_by_length(context->instance->nested_clap_diagnostics_text().value_or(""), destination, capacity);
  });
}

// An unknown selector returns 0 without touching the destination. A plugin that states no version
// still goes through text_by_length, with an empty text.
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

// The context's own last_error takes precedence, and the error slot is read only when that is
// empty. So as long as last_error holds a text, whatever the slot contains stays hidden from the
// caller.
uint64_t brindlex_nested_clap_last_error(const brindlex_nested_clap_context* context, char* destination,
                                         uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr) {
      // Unlike the other two text functions, a null context is still answered through
      // text_truncated, with an empty text.
      return text_truncated({}, destination, capacity);
    }
    if (!context->last_error.empty()) {
      return text_truncated(context->last_error, destination, capacity);
    }
    return text_truncated(context->error_slot->read().value_or(""), destination, capacity);
  });
}

// CLAP allows the latency to be read only while the plugin is active, hence the test before the
// call. A result of 0 can therefore mean an inactive plugin, a missing extension or a true latency
// of zero, and the caller cannot tell these apart.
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

// Follows the same pattern as the latency: 0 also stands for a null context, a plugin that is not
// processing, or one without the tail extension. The extension is looked up on each call, so no
// pointer to it is kept between calls.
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

}  // extern "C"

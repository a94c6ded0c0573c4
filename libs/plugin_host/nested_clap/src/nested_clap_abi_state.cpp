// The nested CLAP C interface: the state, identities, favourites and presets.
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include "abi_handles.hpp"
#include "nested_clap_abi_common.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/owned_bytes.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"

using brindlex::plugin_host::nested_clap::abi::kOk;
using brindlex::plugin_host::nested_clap::abi::kInvalid;
using brindlex::plugin_host::nested_clap::abi::kFailed;

extern "C" {

// Ownership of the returned object passes to the caller. Null stands both for a null context and
// for a save that failed, and no error text is stored here to tell them apart.
brindlex_owned_bytes* brindlex_nested_clap_save_state(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    // The thread check runs before the null test, so it is handed a null context as well; the same
    // order is kept wherever this check appears in the functions below.
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_save_state");
    if (context == nullptr) {
      return nullptr;
    }
    auto saved = context->instance->nested_clap_state_save();
    if (!saved) {
      return nullptr;
    }
    // The bytes are moved out of the result, which is not used again.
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
    // Copies exactly the range from begin to end, so no terminating NUL is added and a reader has
    // to go by the buffer's length.
    return new brindlex_owned_bytes{std::vector<uint8_t>(document->begin(), document->end())};
  });
}

// An empty state is a legal argument: length 0 passes even with null bytes and reaches the
// instance as an empty span, while length 5 with null bytes gives kInvalid. A refusal by the
// instance gives kFailed and leaves last_error untouched.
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

// Stricter than the restore above, since an empty blob is refused with kInvalid before the
// instance sees it. Only a refusal by the instance writes last_error. Neither kInvalid nor success
// clears it, so old text can still be there after either.
int32_t brindlex_nested_clap_load_state(brindlex_nested_clap_context* context, const uint8_t* bytes, uint64_t length) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_load_state");
    // Bounded as clap.state bounds a load: a longer blob could never reach the plugin anyway.
    if (context == nullptr || bytes == nullptr || length < 1 || length > brindlex::plugin_host::nested_clap::kClapStateCap) {
      return kInvalid;
    }
    // Declaring the result in the if keeps it alive in the body, where its error text is read.
    if (auto restored = context->instance->nested_clap_audition_restore(std::span<const uint8_t>(bytes, length));
        !restored) {
      context->last_error = restored.error().text();
      return kFailed;
    }
    return kOk;
  });
}

// The bytes are the instance's sound fingerprint, not a state blob like the one the save function
// returns. When none can be made, the result is null and the reason is in last_error.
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

// Null is returned here for a null context; an empty document still gives an object, holding zero
// bytes.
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
    // With length 0 the caller's pointer is not used at all, so null is accepted. Otherwise the
    // view covers exactly length bytes, and the text needs no NUL at its end.
    const std::string_view document(length > 0 ? reinterpret_cast<const char*>(bytes) : "", length);
    // A refused document gives kInvalid, not the kFailed that a refused state gives, so the caller
    // cannot tell it from a bad argument.
    return context->instance->presets().restore_favorites(document) ? kOk : kInvalid;
  });
}

// Asks the preset store about its favourites alone; a change in the plugin's own state is not
// reported here. A null context reads as no change.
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
    // The number is passed through as it comes, so a caller cannot tell a 0 from here from the 0
    // given for a null context.
    return brindlex::plugin_host::nested_clap::nested_clap_preset_state(*context->instance);
  });
}

// Takes no preset argument: what gets applied is the preset already pending for the instance.
int32_t brindlex_nested_clap_apply_preset(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_apply_preset");
    if (context == nullptr) {
      return kInvalid;
    }
    if (auto applied = brindlex::plugin_host::nested_clap::nested_clap_apply_pending_preset(*context->instance); !applied) {
      // The prefix tells this text apart from a failed state load, which writes to the same
      // last_error.
      context->last_error = "Preset operation failed: " + applied.error().text();
      return kFailed;
    }
    return kOk;
  });
}

}  // extern "C"

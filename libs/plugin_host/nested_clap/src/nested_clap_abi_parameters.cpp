// The nested CLAP C interface: the parameters, their sender and receiver, and the inactive flush.
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include "abi_handles.hpp"
#include "nested_clap_abi_common.hpp"

#include <clap/clap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"

using brindlex::plugin_host::nested_clap::MailboxReader;
using brindlex::plugin_host::nested_clap::NestedClapInstance;
using brindlex::plugin_host::nested_clap::ParameterMailbox;
using brindlex::plugin_host::nested_clap::abi::kOk;
using brindlex::plugin_host::nested_clap::abi::kInvalid;
using brindlex::plugin_host::nested_clap::abi::kFailed;
using brindlex::plugin_host::nested_clap::abi::text_by_length;

// Shares ownership of the mailbox, so a push through this handle does not depend on the context
// still being there.
struct brindlex_nested_param_sender {
  std::shared_ptr<ParameterMailbox> mailbox;
};

// Pairs the shared mailbox with the one reader the instance gives out. The reader is passed to
// each drain, so it has to live as long as the receiver.
struct brindlex_nested_param_receiver {
  std::shared_ptr<ParameterMailbox> mailbox;
  MailboxReader reader;
};

extern "C" {

uint32_t brindlex_nested_clap_param_count(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<uint32_t>(0, [&]() -> uint32_t {
    if (context == nullptr) {
      return 0;
    }
    const std::size_t count = context->instance->exposed_parameters().size();
    // A count that does not fit is reported as 0 instead of being cut, since a cut count would
    // look valid. Positions in the other entries run from 0 to this count less one.
    return count > UINT32_MAX ? 0 : static_cast<uint32_t>(count);
  });
}

// Returns the length of the name with its NUL, even if the buffer was too small and nothing was
// copied. A name "Gain" gives 5 and needs a capacity of 5. Since an empty name still gives 1, 0
// means a null context or a position out of range.
uint64_t brindlex_nested_clap_param_info(const brindlex_nested_clap_context* context, uint32_t position,
                                         float* value_out, float* default_out, int32_t* id_out,
                                         int32_t* step_count_out, char* name, uint64_t name_capacity, char* label,
                                         uint64_t label_capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr || position >= context->instance->exposed_parameters().size()) {
      return 0;
    }
    std::vector<brindlex::plugin_host::nested_clap::NestedParameterProxy> proxies;
    // Collects a proxy for this one parameter instead of the whole list. The position is passed
    // along because the one-element span no longer shows where the parameter stood.
    brindlex::plugin_host::nested_clap::nested_parameter_proxy_collect(
        std::span(context->instance->exposed_parameters()).subspan(position, 1), position, proxies);
    // Relies on the bounds test above: the span holds one parameter, and front() on an empty
    // vector would be undefined.
    const auto& proxy = proxies.front();
    // Each output is optional, so a caller can ask for the name alone by passing null for the
    // rest.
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
// The result can be null when the plugin lacks the extension, and both callers test for that
// before using it.
const clap_plugin_params_t* params_of(const clap_plugin_t& plugin) {
  return static_cast<const clap_plugin_params_t*>(brindlex::plugin_host::nested_clap::plugin_extension(plugin, CLAP_EXT_PARAMS));
}
}  // namespace

// The plugin formats its own values: the normalized value goes back to its range first.
uint64_t brindlex_nested_clap_param_text(const brindlex_nested_clap_context* context, uint32_t position,
                                         double normalized, char* text, uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    // NaN has to be stopped here, because std::clamp would let it through to the plugin.
    // Infinities are refused as well, not clamped to an end of the range.
    if (context == nullptr || position >= context->instance->exposed_parameters().size() || !std::isfinite(normalized)) {
      return 0;
    }
    const auto& entry = context->instance->exposed_parameters()[position];
    const clap_plugin_t& plugin = context->instance->plugin();
    const clap_plugin_params_t* params = params_of(plugin);
    if (params == nullptr) return 0;
    // A finite value outside 0..=1 is pulled to the nearer end first, so 1.5 formats the same text
    // as 1.0.
    const double value = brindlex::plugin_host::hosted_bridge::native_parameter_denormalize(
        entry.minimum, entry.maximum, std::clamp(normalized, 0.0, 1.0));
    auto formatted = brindlex::plugin_host::nested_clap::clap_param_value_text(plugin, *params, entry.native_id, value);
    // Two levels are tested: the call may have failed, or it may have worked without giving a
    // text. Both become 0, which a real text cannot return, as its NUL counts too.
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
    // The order matters: the extension and its function pointer are tested before the plugin is
    // called. The plugin gets the text as it came and may refuse it.
    if (params == nullptr || params->text_to_value == nullptr || !params->text_to_value(&plugin, entry.native_id, text, &value)) {
      return false;
    }
    // The plugin may answer with a value outside the parameter's range, so it is clamped first: in
    // a range of 0 to 10, an answer of 12 counts as 10. std::clamp needs a minimum that is not
    // above the maximum.
    auto normalized = brindlex::plugin_host::hosted_bridge::native_parameter_normalize(entry.minimum, entry.maximum,
                                                                                       std::clamp(value, entry.minimum, entry.maximum));
    // normalized_out is written only after this test, so a failure leaves the caller's value
    // alone.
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
    // Refused while audio is being processed, before the pending rescan is looked at. The request
    // stays pending and can be served by a call after the audio has stopped.
    if (instance.processing_active()) {
      context->last_error = "metadata refresh requires inactive audio";
      return kFailed;
    }
    // A pending rescan is served first, so that the answer below covers it. With nothing pending,
    // the call only reads the flag.
    if (instance.host_shared().parameter_rescan_requested.load() != 0) {
      if (auto refreshed = instance.nested_clap_refresh_metadata(false); !refreshed) {
        context->last_error = refreshed.error().text();
        return kFailed;
      }
    }
    *changed_out = instance.metadata_changed() ? 1 : 0;
    // Reading the answer does not reset it. The flag is cleared when
    // brindlex_nested_clap_param_receiver hands out a reader, so repeated calls can keep reporting
    // 1 until then.
    return kOk;
  });
}

bool brindlex_nested_clap_needs_refresh(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    // Only asks; the refresh itself is done by brindlex_nested_clap_metadata_changed.
    return context != nullptr && context->instance->nested_clap_needs_metadata_refresh();
  });
}

brindlex_nested_param_sender* brindlex_nested_clap_param_sender(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_nested_param_sender*>(nullptr, [&]() -> brindlex_nested_param_sender* {
    if (context == nullptr) {
      return nullptr;
    }
    // Each call makes a new handle on the instance's mailbox. The caller owns it and gives it back
    // through brindlex_nested_clap_param_sender_free.
    return new brindlex_nested_param_sender{context->instance->mailbox()};
  });
}

brindlex_nested_param_receiver* brindlex_nested_clap_param_receiver(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_nested_param_receiver*>(nullptr, [&]() -> brindlex_nested_param_receiver* {
    if (context == nullptr) {
      return nullptr;
    }
    // Takes the reader out of the instance, unlike the sender, which can be made repeatedly. A
    // second request finds none and fails with a text.
    std::optional<MailboxReader> reader = context->instance->take_proxy_reader();
    if (!reader) {
      context->last_error = "nested proxy reader was already taken";
      return nullptr;
    }
    // Comes after the reader test, so a refused second request does not wipe out a change that
    // nobody has seen yet.
    context->instance->clear_metadata_changed();
    return new brindlex_nested_param_receiver{context->instance->mailbox(), std::move(*reader)};
  });
}

bool brindlex_nested_clap_param_push(brindlex_nested_param_sender* sender, uint32_t position, float value,
                                     brindlex_gesture_phase kind) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    // The phase comes from C, where an enum can hold any number, so it is tested before it enters
    // the mailbox.
    if (sender == nullptr || !brindlex::gesture_phase_known(kind)) {
      return false;
    }
    // The position is not checked here; the mailbox's own answer decides the result.
    return sender->mailbox->param_mailbox_write(position, value, kind);
  });
}

bool brindlex_nested_clap_param_pop(brindlex_nested_param_receiver* receiver,
                                    brindlex_hosted_parameter_event* event_out) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    if (receiver == nullptr || event_out == nullptr) {
      return false;
    }
    // Drains through the receiver's own reader. False can mean a null argument as well as the
    // mailbox's own answer, so a loop that pops until false also ends on a null handle.
    return receiver->mailbox->param_mailbox_drain(receiver->reader, *event_out);
  });
}

void brindlex_nested_clap_param_sender_free(brindlex_nested_param_sender* sender) noexcept {
  // Deleting null does nothing. Otherwise only this handle's share of the mailbox is released, and
  // other handles keep working.
  brindlex::c_abi::guarded_entry([&] { delete sender; });
}
void brindlex_nested_clap_param_receiver_free(brindlex_nested_param_receiver* receiver) noexcept {
  // The reader goes with the handle and is not put back into the instance by this call.
  brindlex::c_abi::guarded_entry([&] { delete receiver; });
}

int32_t brindlex_nested_clap_flush_inactive(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_flush_inactive");
    if (context == nullptr) {
      return kInvalid;
    }
    // The error text goes to last_error, which belongs to the owner thread checked above.
    if (auto flushed = context->instance->nested_clap_inactive_flush(); !flushed) {
      context->last_error = flushed.error().text();
      return kFailed;
    }
    return kOk;
  });
}

bool brindlex_nested_clap_commands_waiting(const brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    // Both the context and the bridge may be missing, and either case answers that nothing is
    // waiting.
    const auto* bridge = context != nullptr ? context->instance->hosted_bridge() : nullptr;
    return bridge != nullptr && bridge->slots().commands_waiting();
  });
}

}  // extern "C"

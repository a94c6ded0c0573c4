/*
 * Implements the C entries through which a plugin adapter opens a hosted bridge, republishes its
 * parameters, saves its identities and exchanges values with the daemon. Opening checks the
 * caller's texts, resolves identities, turns the descriptors into a manifest and starts the
 * runtime with it. The context belongs to its owner thread, while the audio handle it lends out
 * belongs to the thread that ticks it. One tick runs begin, next command until it gives 0, observe
 * for reported values, then commit. A step table built from the same descriptors turns the
 * plugin's single-precision values into exact grid values on the way in.
 */
#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"

#include "bridge_context_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "brindlex/base/number_text.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/owned_bytes.hpp"
#include "brindlex/protocol/descriptor.hpp"

namespace hb = brindlex::plugin_host::hosted_bridge;


// The handle lent to the side that drives the plugin. `audio` is empty once the bridge has gone
// back to the runtime and none was taken again; the tick entries then refuse the handle as they
// refuse a null one.
struct BrindlexHostedAudioBridge {
  std::optional<hb::HostedParameterAudioBridge> audio;
  // A shared reference of its own: when the context replaces its table, the handle keeps reading
  // the one it holds, until recovery hands it the current one.
  std::shared_ptr<const hb::StepTable> steps;
  // The thread that holds the handle, from its first tick entry (checked in debug builds; a
  // misplaced entry is reported when the handle is given back).
  brindlex::c_abi::HandleThread holder_thread;
};

namespace brindlex::plugin_host::hosted_bridge {
namespace {

std::string invalid_count_text(std::string_view what, std::uint64_t count) {
  return "Invalid " + std::string(what) + " arguments or parameter count (" + std::to_string(count) + "; limit " +
         std::to_string(kMaxHostedParameters) + ")";
}

std::string hex_without_hyphens(const Identity& identity) {
  std::string text = identity.text();
  std::erase(text, '-');
  return text;
}

// The whole identity or an empty text.
size_t copy_identity_text(std::string_view text, char* buffer, size_t capacity) {
  // Either the text fits whole or the buffer gets an empty text and the answer is 0, so a
  // shortened identity is never taken for a real one.
  if (brindlex::c_abi::copy_whole_text(text, buffer, capacity)) return text.size();
  static_cast<void>(brindlex::c_abi::copy_cut_text({}, buffer, capacity));
  return 0;
}

}  // namespace

// Checks a caller's C string for presence, length and encoding, in that order. The result is a
// view into the caller's memory, so it must be copied before it outlives the call; `label` only
// serves the error text.
base::Result<std::string_view, std::string> read_bridge_text(const char* text, std::string_view label,
                                                             std::size_t max_bytes) {
  if (text == nullptr) {
    return std::unexpected(std::string(label) + " is null");
  }
  std::size_t length = 0;
  // Bounded: one byte past the limit is enough to know the text is too long.
  while (length <= max_bytes && text[length] != '\0') {
    ++length;
  }
  // With a limit of 4, "abcd" stops at its terminator with length 4 and passes, while "abcde"
  // stops at length 5 and is refused. Nothing beyond the byte at the limit is read.
  if (length == 0 || length > max_bytes) {
    return std::unexpected(std::string(label) + " must contain 1..=" + std::to_string(max_bytes) + " bytes");
  }
  const std::string_view view(text, length);
  if (!base::is_valid_utf8(view)) {
    return std::unexpected(std::string(label) + " is not UTF-8");
  }
  return view;
}

// Keeps (native identifier, step count) pairs sorted, which the binary search in step_count relies
// on. The table does not change after construction, so it can be shared between threads without a
// lock.
StepTable::StepTable(std::span<const BrindlexHostedParameterDescriptor> descriptors) {
  entries_.reserve(descriptors.size());
  for (const auto& descriptor : descriptors) {
    entries_.emplace_back(descriptor.native_id, descriptor.step_count);
  }
  // Pairs sort by identifier, then by count: if an identifier occurred twice, the lookup would
  // find its smaller count.
  std::ranges::sort(entries_);
}

// An unknown identifier gives 0. The snapping functions treat any count below 2 as having no grid,
// so such a value passes through unchanged.
std::uint32_t StepTable::step_count(std::uint32_t native_id) const {
  const auto place = std::ranges::lower_bound(entries_, native_id, {}, &std::pair<std::uint32_t, std::uint32_t>::first);
  return place != entries_.end() && place->first == native_id ? place->second : 0;
}

namespace {

// The same grid position computed in two ways, because plugins differ in how they derive it. For
// 42 values and k = 41, the rounded reciprocal times 41 gives about 0.99999994 in single
// precision, while the quotient is exactly 1.
struct GridPoint {
  float single;  // (1 / (n - 1)) * k in single precision
  double exact;  // k / (n - 1)
};

std::optional<GridPoint> nearest_grid_point(std::uint32_t step_count, float value) {
  // Counts 0 and 1 have no interval to divide by, and `step_count - 1` would wrap around for 0.
  // NaN, infinities and values outside 0 to 1 have no grid position either.
  if (step_count < 2 || !std::isfinite(value) || value < 0.0F || value > 1.0F) {
    return std::nullopt;
  }
  const double intervals = static_cast<double>(step_count - 1);
  // The nearest index: for 4 values there are 3 intervals, so 0.4 gives 1.2 and k = 1, whose exact
  // position is 1/3.
  const double k = std::round(intervals * static_cast<double>(value));
  // The reciprocal must be rounded to single precision before the multiplication; dividing k
  // directly could give a different last bit and miss the values this is meant to match.
  const float single = (1.0F / static_cast<float>(intervals)) * static_cast<float>(k);
  return GridPoint{single, k / intervals};
}

}  // namespace

// Replaces a value by the exact double of its grid point, but only when it equals one of the two
// single-precision forms of that point. With 4 values, 0.33333334 becomes 1/3, while 0.4 lies
// between points and is merely widened, so a plugin's off-grid value is kept.
double snap_to_steps(std::uint32_t step_count, float value) {
  const auto point = nearest_grid_point(step_count, value);
  if (point && (value == point->single || value == static_cast<float>(point->exact))) {
    return point->exact;
  }
  return static_cast<double>(value);
}

// Stricter than snap_to_steps: only the rounded quotient counts. With 42 values, a default of
// 0.99999994 is kept as it is here, while the same number as a current value would become 1.
double snap_default_to_steps(std::uint32_t step_count, float value) {
  const auto point = nearest_grid_point(step_count, value);
  if (point && value == static_cast<float>(point->exact)) {
    return point->exact;
  }
  return static_cast<double>(value);
}

namespace {

// Turns one C descriptor into a checked registration. Resolving the parameter identity works on
// the registry inside `document`, so the caller decides whether a refusal may leave traces there:
// it passes a copy or discards the document.
base::Result<HostedParameterRegistration, std::string> registration_of(HostedBridgeIdentityDocument& document,
                                                                       const ResolvedHostedInstance& identities,
                                                                       std::string_view plugin_name,
                                                                       const BrindlexHostedParameterDescriptor& input,
                                                                       std::uint32_t index) {
  auto name = read_bridge_text(input.name, "parameter name");
  if (!name) return std::unexpected(name.error());
  std::optional<std::string> unit;
  // A null unit means the parameter has none; an empty string is refused like any other empty
  // text.
  if (input.unit != nullptr) {
    auto text = read_bridge_text(input.unit, "parameter unit");
    if (!text) return std::unexpected(text.error());
    unit = std::string(*text);
  }
  const double normalized_default = snap_default_to_steps(input.step_count, input.default_value);
  const double value = snap_to_steps(input.step_count, input.value);
  // Snapping hands NaN and out-of-range numbers through unchanged, so the decision on them falls
  // here and in the check that follows.
  if (auto checked = protocol::protocol_check_normalized_value(normalized_default); !checked) {
    return std::unexpected(checked.error().text());
  }
  if (auto checked = protocol::protocol_check_normalized_value(value); !checked) {
    return std::unexpected(checked.error().text());
  }
  // The identity is looked up by plugin and native identifier in the document's registry, which is
  // what ties a saved document to the same parameters when it is loaded again.
  auto parameter_id = hosted_parameter_id_resolve(document.registry, identities.plugin_id,
                                                  protocol::NativeParameterId{input.native_id});
  if (!parameter_id) return std::unexpected(parameter_id.error().text());

  protocol::ParameterValueKind value_kind = protocol::ContinuousKind{};
  // The descriptor counts values, the protocol counts the steps between them: 5 values make 4
  // steps. Counts 0 and 1 stay continuous.
  if (input.step_count >= 2) {
    auto stepped = protocol::parameter_value_kind_stepped(input.step_count - 1);
    if (!stepped) return std::unexpected(stepped.error().text());
    value_kind = std::move(*stepped);
  }
  protocol::ControlHint hint;
  // Two values show as a toggle and more as a selector; a continuous parameter keeps the hint's
  // initial kind.
  if (input.step_count == 2) {
    hint.kind = protocol::ControlHint::Kind::toggle;
  } else if (input.step_count > 2) {
    hint.kind = protocol::ControlHint::Kind::selector;
  }
  protocol::ParameterDescriptorFields fields{
      .instance_id = identities.instance_id,
      .parameter_id = *parameter_id,
      .native_id = protocol::NativeParameterId{input.native_id},
      .name = std::string(*name),
      .short_name = std::nullopt,
      .module_path = {std::string(plugin_name)},
      .semantic_path = std::nullopt,
      .normalized_default = normalized_default,
      .value_kind = std::move(value_kind),
      .flags = {.readable = true,
                .writable = (input.flags & BRINDLEX_HOSTED_PARAMETER_WRITABLE) != 0,
                .automatable = (input.flags & BRINDLEX_HOSTED_PARAMETER_AUTOMATABLE) != 0,
                .hidden = (input.flags & BRINDLEX_HOSTED_PARAMETER_HIDDEN) != 0},
      .unit = std::move(unit),
      .display_text = false,
      .control_hint = std::move(hint),
      .semantic_tags = {}};
  // The plugin's own texts for its two values make it the source of its texts. They are an extra: a
  // text that breaks the display rules (or only one of the two) leaves the page to show the values
  // itself, and the parameter is published all the same.
  std::optional<HostedDisplaySample> default_display;
  std::optional<HostedDisplaySample> current_display;
  // Makes one sample from a text and the value it was formatted for, or nothing when the text is
  // null, empty, too long, not UTF-8 or against the display rules. The reason is dropped on
  // purpose, as it must not refuse the parameter.
  const auto sample_of = [&](const char* text, double at) -> std::optional<HostedDisplaySample> {
    if (text == nullptr) return std::nullopt;
    auto read = read_bridge_text(text, "parameter display text", protocol::kMaxDisplayTextBytes);
    if (!read || !protocol::parameter_display_text_validate(*read)) return std::nullopt;
    return HostedDisplaySample{std::string(*read), identities.instance_id, *parameter_id, at};
  };
  default_display = sample_of(input.default_text, normalized_default);
  current_display = sample_of(input.value_text, value);
  // Both samples or neither: `display_text` must agree with what is registered, so a lone sample
  // is cleared before the registration is built.
  if (default_display && current_display) {
    fields.display_text = true;
  } else {
    default_display.reset();
    current_display.reset();
  }
  auto descriptor = protocol::parameter_descriptor_validate(std::move(fields));
  if (!descriptor) return std::unexpected(descriptor.error().text());
  // The range is fixed at 0 to 1, which leaves nothing to convert between native and normalized
  // values: the same `value` fills two fields.
  HostedParameterRegistration registration{std::move(*descriptor), std::move(default_display),
                                           std::move(current_display), 0.0, 1.0, normalized_default, value, value,
                                           index};
  // The error names the caller's unsnapped value and declared count, since a mismatch between
  // those two is what the plugin's side can look up.
  if (auto valid = hosted_scalar_parameter_validate(registration); !valid) {
    return std::unexpected(valid.error().text() + "; current=" + base::shortest_text(input.value) +
                           ", declared value count=" + std::to_string(input.step_count));
  }
  return registration;
}

}  // namespace

// Builds the whole manifest or none of it: the first parameter that is refused ends the build. By
// then identities of earlier parameters may already have been resolved in `document`, so a caller
// that wants to keep its document after a failure must pass a copy.
base::Result<HostedBridgeManifest, std::string> hosted_bridge_build_registration(
    HostedBridgeIdentityDocument& document, const ResolvedHostedInstance& identities, std::string_view plugin_name,
    std::string_view instance_key, const HostedBridgeServices& services,
    std::span<const BrindlexHostedParameterDescriptor> descriptors) {
  // The range is the same for all parameters, so it is checked once before the loop.
  if (auto range = native_parameter_range_check(0.0, 1.0); !range) {
    return std::unexpected(range.error().text());
  }
  std::vector<HostedParameterRegistration> registrations;
  registrations.reserve(descriptors.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    // Guards the narrowing to 32 bits in the call below.
    if (i > 0xFFFFFFFFU) {
      return std::unexpected(std::string("hosted parameter index exceeds u32"));
    }
    auto registration =
        registration_of(document, identities, plugin_name, descriptors[i], static_cast<std::uint32_t>(i));
    if (!registration) {
      // Names both the position in the caller's list and the native identifier, for example:
      // parameter 3 (native 17): parameter name is null.
      return std::unexpected("parameter " + std::to_string(i) + " (native " + std::to_string(descriptors[i].native_id) +
                             "): " + registration.error());
    }
    registrations.push_back(std::move(*registration));
  }
  auto set = hosted_parameter_registrations_new(identities.instance_id, std::move(registrations));
  if (!set) return std::unexpected(set.error().text());
  const HostedTopology topology{identities.source_id, identities.plugin_id, identities.instance_id};
  // The display name callback is optional; without it the instance carries the plugin's name.
  std::string instance_name = services.instance_display_name ? services.instance_display_name(plugin_name, instance_key)
                                                             : std::string(plugin_name);
  auto manifest = hosted_manifest_build(topology, services.source_display_name, std::string(plugin_name),
                                        std::move(instance_name), std::move(*set));
  if (!manifest) return std::unexpected(manifest.error().text());
  return std::move(*manifest);
}

namespace {

using BuiltContext = base::Result<std::unique_ptr<BrindlexHostedBridge>, std::string>;

// Creates a running context or an error text. Until the return a unique_ptr holds the context, so
// each failing step also drops the binding and whatever it had started.
BuiltContext build_context(const HostedBridgeServices& services, const char* native_plugin_id, const char* plugin_name,
                           const char* instance_key, const char* runtime_directory, std::string_view document_bytes,
                           bool has_document, std::span<const BrindlexHostedParameterDescriptor> descriptors) {
  auto native = read_bridge_text(native_plugin_id, "native plugin ID");
  if (!native) return std::unexpected(native.error());
  auto name = read_bridge_text(plugin_name, "plugin name");
  if (!name) return std::unexpected(name.error());
  auto key = read_bridge_text(instance_key, "instance key");
  if (!key) return std::unexpected(key.error());
  std::filesystem::path directory;
  // A directory given by the caller wins over the service's. The error for a missing directory
  // covers both an unset callback and one that finds nothing.
  if (runtime_directory != nullptr) {
    auto given = read_bridge_text(runtime_directory, "runtime directory");
    if (!given) return std::unexpected(given.error());
    directory = std::filesystem::path(std::string(*given));
  } else {
    auto resolved = services.runtime_directory ? services.runtime_directory() : std::nullopt;
    if (!resolved) return std::unexpected(std::string("Brindlex runtime directory is unavailable"));
    directory = std::move(*resolved);
  }

  // Without a document the binding starts from a new one, so the caller has to save the identities
  // afterwards to get the same ones next time.
  auto binding = HostedBridgeBinding::resolve(
      has_document ? std::optional<std::string_view>(document_bytes) : std::nullopt, AdapterKind::vst3, *native, *key);
  if (!binding) return std::unexpected(binding.error().text());
  auto context = std::make_unique<BrindlexHostedBridge>(services, std::move(*binding));

  // Works directly on the context's own document, so newly resolved identities are part of what is
  // saved later. No copy is needed as in re-registration, because a failure discards the whole
  // context.
  auto manifest = hosted_bridge_build_registration(context->binding.document(), context->identities(), *name, *key,
                                                   services, descriptors);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto started = context->binding.start(directory, std::move(*manifest), services.start_wait, services.connector);
      !started) {
    return std::unexpected(started.error().text());
  }
  context->steps = std::make_shared<const StepTable>(descriptors);

  // The instance key may be any text. Only a key that parses as an identity can name the
  // containing instance, so other keys are not announced.
  if (auto container = protocol::protocol_parse_identity(*key)) {
    // Without a record the bridge still works; only other programs do not learn of it.
    static_cast<void>(context->binding.announce(*container, services.daw_process_id));
  }
  // Must be set before the preset channel is attached, which passes this identifier to its
  // starter; the mirror identity parses the same text.
  context->instance_identifier = hex_without_hyphens(context->identities().instance_id);
  context->plugin_name = std::string(*name);
  context->instance_key = std::string(*key);
  attach_preset_channel(*context, services.preset_channel, directory, *native);
  return context;
}

}  // namespace

}  // namespace brindlex::plugin_host::hosted_bridge

int brindlex_hosted_bridge_open_with(const hb::HostedBridgeServices& services, int kind, const char* native_plugin_id,
                                     const char* plugin_name, const char* instance_key, const char* runtime_directory,
                                     const std::uint8_t* document, std::size_t document_length,
                                     const BrindlexHostedParameterDescriptor* descriptors, std::uint64_t count,
                                     BrindlexHostedBridge** out, char* error_buffer, std::size_t error_capacity) noexcept {
  // The failure's text, or an empty one after a success (a throw leaves the buffer as it was).
  const auto answer = [&](int status, std::string_view text) {
    static_cast<void>(hb::copy_cut_text(text, error_buffer, error_capacity));
    return status;
  };
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    // A refusal here leaves `*out` untouched, since `out` itself may be null. After this check
    // `*out` is null until a context is complete, so later failures do not leave an old pointer in
    // it. The limit on `count` also comes before the descriptors are read.
    if (native_plugin_id == nullptr || plugin_name == nullptr || instance_key == nullptr || out == nullptr ||
        count < 1 || count > hb::kMaxHostedParameters || descriptors == nullptr ||
        (document == nullptr && document_length != 0)) {
      return answer(BRINDLEX_STATUS_INVALID_ARGUMENT, hb::invalid_count_text("bridge", count));
    }
    *out = nullptr;
    if (kind != BRINDLEX_HOSTED_BRIDGE_KIND_VST3) {
      return answer(BRINDLEX_STATUS_FAILED, "generic hosted bridge only accepts the VST3 adapter");
    }
    // A null document gives an empty view. The flag passed below treats a non-null document of
    // length 0 as absent too, so neither reaches the parser.
    const std::string_view bytes(reinterpret_cast<const char*>(document), document == nullptr ? 0 : document_length);
    auto context = hb::build_context(services, native_plugin_id, plugin_name, instance_key, runtime_directory, bytes,
                                     document != nullptr && document_length != 0,
                                     {descriptors, static_cast<std::size_t>(count)});
    // On failure no context exists that could keep the text, so the caller's error buffer is the
    // only place for it.
    if (!context) return answer(BRINDLEX_STATUS_FAILED, context.error());
    *out = context->release();
    return answer(BRINDLEX_STATUS_OK, {});
  });
}

extern "C" {

size_t brindlex_hosted_bridge_last_error(const BrindlexHostedBridge* bridge, char* buffer, size_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<size_t>(0, [&]() -> size_t {
    if (bridge == nullptr) {
      return hb::copy_cut_text({}, buffer, capacity);
    }
    // The text comes from the last re-registration and is empty after one that succeeded; the
    // other entries in this group leave it alone.
    bridge->owner_thread.check("brindlex_hosted_bridge_last_error", "hosted bridge context");
    return hb::copy_cut_text(bridge->last_error, buffer, capacity);
  });
}

void brindlex_hosted_bridge_free(BrindlexHostedBridge* bridge) noexcept {
  // Deleting null does nothing, so a caller may free a context that was never opened.
  brindlex::c_abi::guarded_entry([&] { delete bridge; });
}

// Replaces the published parameters of a running bridge. Manifest, document and step table change
// only in that order and only after success, so after a refusal from the checks or the build the
// old set stays in use, with the reason in last_error.
int brindlex_hosted_bridge_register_parameters(BrindlexHostedBridge* bridge,
                                               const BrindlexHostedParameterDescriptor* descriptors,
                                               uint64_t count) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    // Without a context there is no place for a text: the status says it all.
    if (bridge == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    bridge->owner_thread.check("brindlex_hosted_bridge_register_parameters", "hosted bridge context");
    const auto refuse = [&](int status, std::string text) {
      bridge->last_error = std::move(text);
      return status;
    };
    // Cleared after the thread check and before the first refusal, so the text belongs to this
    // call alone.
    bridge->last_error.clear();
    if (count < 1 || count > hb::kMaxHostedParameters || descriptors == nullptr) {
      return refuse(BRINDLEX_STATUS_INVALID_ARGUMENT, hb::invalid_count_text("refresh", count));
    }
    const std::span<const BrindlexHostedParameterDescriptor> list(descriptors, static_cast<std::size_t>(count));
    // Built against a copy, so that a refusal leaves the document (and every identity) as it was.
    auto document = bridge->binding.document();
    auto manifest = hb::hosted_bridge_build_registration(document, bridge->identities(), bridge->plugin_name,
                                                         bridge->instance_key, bridge->services, list);
    if (!manifest) {
      return refuse(BRINDLEX_STATUS_FAILED, std::move(manifest.error()));
    }
    // The copied document moves into the binding only if the runtime takes the manifest; a bridge
    // that is not running is refused here.
    if (auto refreshed = bridge->binding.republish(std::move(document), std::move(*manifest)); !refreshed) {
      return refuse(BRINDLEX_STATUS_FAILED, refreshed.error().text());
    }
    // Swapped last, so a failed refresh keeps the table of the parameters still published. A new
    // table is made instead of changing the old one, because an audio handle may be reading that
    // on another thread.
    bridge->steps = std::make_shared<const hb::StepTable>(list);
    return BRINDLEX_STATUS_OK;
  });
}

brindlex_owned_bytes* brindlex_hosted_bridge_save_identities(const BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    if (bridge == nullptr) return nullptr;
    bridge->owner_thread.check("brindlex_hosted_bridge_save_identities", "hosted bridge context");
    // Saves the document as it stands after the last successful registration. A null answer covers
    // a null bridge, a document that cannot be written and an exception.
    auto written = hb::hosted_bridge_identity_save(bridge->binding.document());
    if (!written) return nullptr;
    // The bytes are copied into a new object that belongs to the caller and does not depend on the
    // context afterwards.
    return new brindlex_owned_bytes{std::vector<std::uint8_t>(written->begin(), written->end())};
  });
}

size_t brindlex_hosted_bridge_plugin_identity(const BrindlexHostedBridge* bridge, char* buffer, size_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<size_t>(0, [&]() -> size_t {
    if (bridge == nullptr) return hb::copy_identity_text({}, buffer, capacity);
    bridge->owner_thread.check("brindlex_hosted_bridge_plugin_identity", "hosted bridge context");
    // This is the instance's identity with its hyphens removed, the same text the preset channel
    // was started with.
    return hb::copy_identity_text(bridge->instance_identifier, buffer, capacity);
  });
}

size_t brindlex_hosted_bridge_instance_identity(const BrindlexHostedBridge* bridge, char* buffer, size_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<size_t>(0, [&]() -> size_t {
    if (bridge == nullptr) return hb::copy_identity_text({}, buffer, capacity);
    bridge->owner_thread.check("brindlex_hosted_bridge_instance_identity", "hosted bridge context");
    // This is the source identity in its usual text form, unlike the entry above, which drops the
    // hyphens.
    return hb::copy_identity_text(bridge->identities().source_id.text(), buffer, capacity);
  });
}

int brindlex_hosted_bridge_next_text_request(BrindlexHostedBridge* bridge, BrindlexHostedTextRequest* out) noexcept {
  return brindlex::c_abi::guarded_entry<int>(0, [&]() -> int {
    if (bridge == nullptr || out == nullptr) return 0;
    bridge->owner_thread.check("brindlex_hosted_bridge_next_text_request", "hosted bridge context");
    auto* runtime = bridge->binding.runtime();
    // Taking a request removes it from the waiting ones, and its token must come back through
    // brindlex_hosted_bridge_answer_text. The owner calls until the answer is 0; a context without
    // a runtime simply has no requests.
    const auto next = runtime == nullptr ? std::nullopt : runtime->text_requests().next_request();
    if (!next) return 0;
    *out = BrindlexHostedTextRequest{next->token, next->native_id, next->normalized_value};
    return 1;
  });
}

int brindlex_hosted_bridge_answer_text(BrindlexHostedBridge* bridge, uint64_t token, const char* text) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (bridge == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    bridge->owner_thread.check("brindlex_hosted_bridge_answer_text", "hosted bridge context");
    std::optional<std::string> answer;
    // A null text is a valid answer: the plugin formats none for that value. It is sent on, so the
    // request does not stay open.
    if (text != nullptr) {
      const std::string_view given(text);
      // Refused text leaves the request unanswered, still counted among the 64 that may be open,
      // so the caller should answer the token again, with null if need be.
      if (!brindlex::base::is_valid_utf8(given)) return BRINDLEX_STATUS_INVALID_ARGUMENT;
      answer = std::string(given);
    }
    // With the runtime gone there is nobody to receive the text, and the call still succeeds.
    if (auto* runtime = bridge->binding.runtime()) runtime->text_requests().answer(token, std::move(answer));
    return BRINDLEX_STATUS_OK;
  });
}

int brindlex_hosted_bridge_take_audio(BrindlexHostedBridge* bridge, BrindlexHostedAudioBridge** out) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (bridge == nullptr || out == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    bridge->owner_thread.check("brindlex_hosted_bridge_take_audio", "hosted bridge context");
    *out = nullptr;
    // The runtime has a single plugin-side bridge to lend. While it is out, a further call gets
    // the wrong-state status and a null `*out`.
    auto audio = bridge->runtime().take_audio();
    if (!audio) return BRINDLEX_STATUS_WRONG_STATE;
    *out = new BrindlexHostedAudioBridge{std::move(*audio), bridge->steps, {}};
    return BRINDLEX_STATUS_OK;
  });
}

int brindlex_hosted_bridge_release_audio(BrindlexHostedBridge* bridge, BrindlexHostedAudioBridge* handle) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (bridge == nullptr || handle == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    bridge->owner_thread.check("brindlex_hosted_bridge_release_audio", "hosted bridge context");
    // From here on the handle is freed on every path, including the wrong-state answers, so the
    // caller must not use it again. Only the argument refusal above leaves it with the caller.
    const std::unique_ptr<BrindlexHostedAudioBridge> owned(handle);
    // Reported on the owner thread because the tick entries may run on the audio thread, and it
    // has to happen before the handle is destroyed.
    owned->holder_thread.report("hosted bridge audio handle");
    if (!owned->audio) return BRINDLEX_STATUS_WRONG_STATE;
    auto returned = bridge->runtime().return_audio(std::move(*owned->audio));
    // Moving out of an optional leaves it holding a moved-from bridge; the reset makes the handle
    // truly empty.
    owned->audio.reset();
    return returned ? BRINDLEX_STATUS_OK : BRINDLEX_STATUS_WRONG_STATE;
  });
}

int brindlex_hosted_bridge_tick_begin(BrindlexHostedAudioBridge* handle) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (handle != nullptr) handle->holder_thread.check("brindlex_hosted_bridge_tick_begin");
    if (handle == nullptr || !handle->audio) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    // Commit confirms the pending commands but leaves them in the list. Without this clearing, the
    // next commit would apply them again, and the list of 64 would fill up.
    handle->audio->clear_pending();
    return BRINDLEX_STATUS_OK;
  });
}

int brindlex_hosted_bridge_tick_next_command(BrindlexHostedAudioBridge* handle, BrindlexHostedBridgeCommand* out) noexcept {
  return brindlex::c_abi::guarded_entry<int>(0, [&]() -> int {
    if (handle != nullptr) handle->holder_thread.check("brindlex_hosted_bridge_tick_next_command");
    if (handle == nullptr || !handle->audio || out == nullptr) return 0;
    // Commands from an earlier connection epoch are passed over and counted stale, so 0 means that
    // no current command is left.
    auto command = handle->audio->pop_command();
    if (!command) return 0;
    // Put on the pending list before the caller sees it, so that the commit of this tick can
    // confirm it.
    handle->audio->accept_command(*command);
    // A command without a value goes out as 0.0 with the flag unset; the caller must test the
    // flag, since 0.0 is also a valid value.
    const bool has_value = command->normalized_value.has_value();
    // A phase that names none is taken as a value change.
    const auto kind = brindlex::gesture_phase_known(command->phase) ? command->phase : brindlex::GesturePhase::update;
    *out = BrindlexHostedBridgeCommand{command->native_id,
                                       has_value ? static_cast<float>(*command->normalized_value) : 0.0F, kind,
                                       has_value ? static_cast<uint32_t>(BRINDLEX_HOSTED_COMMAND_HAS_VALUE) : 0U};
    return 1;
  });
}

int brindlex_hosted_bridge_tick_observe(BrindlexHostedAudioBridge* handle, uint32_t native_id, float value) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (handle != nullptr) handle->holder_thread.check("brindlex_hosted_bridge_tick_observe");
    if (handle == nullptr || !handle->audio) return 0;
    // The plugin reports in single precision. Snapping restores the double on the grid, so one of
    // 4 values arrives as 1/3 and not as the slightly larger 0.33333334.
    const double snapped = hb::snap_to_steps(handle->steps->step_count(native_id), value);
    // A non-finite report that is dropped and an out-of-range one that is clamped still answer 1;
    // 0 tells that the exchange failed.
    return handle->audio->set_native(native_id, snapped) ? 1 : 0;
  });
}

int brindlex_hosted_bridge_tick_commit(BrindlexHostedAudioBridge* handle) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (handle != nullptr) handle->holder_thread.check("brindlex_hosted_bridge_tick_commit");
    if (handle == nullptr || !handle->audio) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    handle->audio->flush_commands();
    // Read after the flush, which may itself fail the exchange. The status also shows a failure
    // left by an earlier observe, so one check at the end of a tick is enough.
    return handle->audio->failed() ? BRINDLEX_STATUS_FAILED : BRINDLEX_STATUS_OK;
  });
}

// Restarts a failed exchange and answers 1 only when that happened. The handle may be null; one
// that is passed must not be ticking elsewhere meanwhile, because its bridge is taken out and
// replaced.
int brindlex_hosted_bridge_recover(BrindlexHostedBridge* bridge, BrindlexHostedAudioBridge* handle) noexcept {
  return brindlex::c_abi::guarded_entry<int>(0, [&]() -> int {
    if (bridge == nullptr || bridge->binding.runtime() == nullptr) return 0;
    bridge->owner_thread.check("brindlex_hosted_bridge_recover", "hosted bridge context");
    auto& runtime = bridge->runtime();
    // A healthy exchange returns before the handle is touched, so calling this regularly does not
    // disturb it.
    if (!runtime.slots().failed()) return 0;
    // The handle is only used on this thread, so its bridge can come home for the restart and the
    // handle go out again with whichever bridge the runtime then holds.
    const bool lent = handle != nullptr && handle->audio.has_value();
    if (lent) {
      // The bridge goes back before the restart, so that the runtime holds it when it replaces the
      // failed slots and queues.
      static_cast<void>(runtime.return_audio(std::move(*handle->audio)));
      handle->audio.reset();
    }
    const auto outcome = runtime.recover_if_failed(bridge->clock->now());
    if (lent) {
      // Done whatever the outcome was, so a handle is not left empty just because no restart took
      // place. If the runtime has no bridge to lend, the handle stays empty and its tick entries
      // refuse it.
      if (auto taken = runtime.take_audio()) handle->audio.emplace(std::move(*taken));
      // Picks up the table of a re-registration that happened while the handle was out.
      handle->steps = bridge->steps;
    }
    return outcome == hb::RecoveryOutcome::restarted ? 1 : 0;
  });
}

}  // extern "C"

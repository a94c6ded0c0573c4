/*
 * Turns a normalized value of one fake parameter into readable text, choosing the format by the
 * key after "fake/" in the semantic path. The value is checked against the descriptor first, so
 * the formulas see only accepted values. A path without a known key is an error, with no default
 * format to fall back on.
 */
#include "brindlex/fake_source/display_text.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "brindlex/base/number_text.hpp"

namespace brindlex::fake_source {
namespace {

FakeSourceError invalid(std::string detail) { return FakeSourceError{FakeSourceError::Kind::invalid_model, std::move(detail)}; }

// round() half away from zero, clamped to the u32 range and truncated.
std::uint32_t rounded_count(double value) {
  // 15 is the step count of both voice parameters in the model and must change with it; 0.2 gives
  // 3.
  const double rounded = std::round(value * 15.0);
  return static_cast<std::uint32_t>(std::clamp(rounded, 0.0, 4294967295.0));
}

}  // namespace

std::string fake_voice_count_text(std::uint32_t count) {
  return count == 1 ? std::string("1 voice") : std::to_string(count) + " voices";
}

base::Result<std::string, FakeSourceError> fake_display_text(const protocol::ParameterDescriptor& descriptor,
                                                             double value) {
  const std::string id = descriptor.parameter_id().text();
  if (!protocol::parameter_descriptor_accepts_value(descriptor, value)) {
    return std::unexpected(invalid("display value " + base::plain_decimal_text(value) + " is invalid for parameter " + id));
  }
  const auto& path = descriptor.fields().semantic_path;
  const std::string_view key = path && path->starts_with("fake/") ? std::string_view(*path).substr(5) : std::string_view();
  if (key == "bypass") return std::string(value == 0.0 ? "Off" : "On");
  if (key == "waveform") {
    const auto* choices = std::get_if<protocol::EnumeratedKind>(&descriptor.value_kind());
    if (choices != nullptr) {
      for (const auto& choice : choices->choices) {
        // Exact equality works because a baseline hands on the choice's own stored value.
        if (choice.normalized_value() == value) return choice.label();
      }
    }
    return std::unexpected(invalid("parameter " + id + " display formatter does not match its value kind"));
  }
  if (key == "output_meter") return base::fixed_text(value * 100.0, 1) + "% level";
  if (key == "filter_cutoff") {
    // An exponential sweep from 20 Hz at 0 to 20 kHz at 1: 0.25 gives about 112 Hz, 0.5 about 632
    // Hz.
    const double frequency = 20.0 * std::pow(1000.0, value);
    if (frequency >= 1000.0) return base::fixed_text(frequency / 1000.0, 2) + " kHz";
    return base::fixed_text(frequency, 0) + " Hz";
  }
  if (key == "unison_voices") {
    // Step 0 means one voice, so the default 3/15 reads "4 voices". active_voices shows the step
    // itself and can read "0 voices".
    const std::uint32_t steps = rounded_count(value);
    return steps == 0 ? std::string("1 voice") : std::to_string(std::uint64_t{steps} + 1) + " voices";
  }
  if (key == "active_voices") return fake_voice_count_text(rounded_count(value));
  if (key == "modulation_phase") return base::fixed_text(value, 3) + " cycles";
  if (key == "filter_resonance") return base::fixed_text(value * 19.9 + 0.1, 2) + " Q";
  return std::unexpected(invalid("parameter " + id + " has no deterministic display formatter"));
}

}  // namespace brindlex::fake_source

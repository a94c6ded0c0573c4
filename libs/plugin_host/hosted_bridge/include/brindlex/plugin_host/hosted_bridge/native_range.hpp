#pragma once
// A hosted plugin's own value range for a parameter, and the conversions between its native values
// and normalized values. The endpoints convert exactly both ways, so a value at an end never drifts.

#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_host::hosted_bridge {

struct NativeRangeError {
  enum class Kind : std::uint8_t { endpoints_not_finite, minimum_not_below_maximum, span_not_finite };
  Kind kind;
  [[nodiscard]] std::string text() const;
};

struct NativeValueError {
  enum class Kind : std::uint8_t { not_finite, outside_range, not_normalizable };
  Kind kind;
  double value = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  protocol::NormalizedValueError normalized{protocol::NormalizedValueError::Kind::not_finite, 0.0};  // not_normalizable
  [[nodiscard]] std::string text() const;
};

// Both ends finite, minimum below maximum, a finite span.
base::Result<void, NativeRangeError> native_parameter_range_check(double minimum, double maximum);

// The range is not checked here; callers check it first. // real-time
base::Result<double, NativeValueError> native_parameter_normalize(double minimum, double maximum, double value) noexcept;

// 0.0 gives exactly the minimum, 1.0 exactly the maximum. // real-time
constexpr double native_parameter_denormalize(double minimum, double maximum, double normalized) noexcept {
  if (normalized == 0.0) return minimum;
  if (normalized == 1.0) return maximum;
  return minimum + (maximum - minimum) * normalized;
}

}  // namespace brindlex::plugin_host::hosted_bridge

/*
 * Checks a plugin's native parameter range and maps native values onto 0 to 1, with error types
 * that render themselves as text. native_parameter_range_check vets the two endpoints, while
 * native_parameter_normalize takes a value already measured in such a range. Failures come back as
 * a kind plus the numbers involved, and the sentence is only built when text() is called.
 */
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"

#include <cmath>

#include "brindlex/base/number_text.hpp"

namespace brindlex::plugin_host::hosted_bridge {

std::string NativeRangeError::text() const {
  switch (kind) {
    case Kind::endpoints_not_finite: return "native parameter range endpoints must be finite";
    case Kind::minimum_not_below_maximum: return "native parameter range minimum must be less than its maximum";
    case Kind::span_not_finite: return "native parameter range span must be finite";
  }
  return {};
}

std::string NativeValueError::text() const {
  switch (kind) {
    case Kind::not_finite: return "native parameter value must be finite";
    case Kind::outside_range:
      return "native parameter value " + base::plain_decimal_text(value) + " is outside [" +
             base::plain_decimal_text(minimum) + ", " + base::plain_decimal_text(maximum) + "]";
    case Kind::not_normalizable: return "native parameter value could not be normalized: " + normalized.text();
  }
  return {};
}

base::Result<void, NativeRangeError> native_parameter_range_check(double minimum, double maximum) {
  if (!std::isfinite(minimum) || !std::isfinite(maximum)) {
    return std::unexpected(NativeRangeError{NativeRangeError::Kind::endpoints_not_finite});
  }
  // Equal endpoints are refused too, since a range of zero width gives nothing to divide by.
  if (!(minimum < maximum)) return std::unexpected(NativeRangeError{NativeRangeError::Kind::minimum_not_below_maximum});
  // Two finite endpoints can still overflow when subtracted: -1e308 and 1e308 span 2e308, which a
  // double holds as infinity.
  if (!std::isfinite(maximum - minimum)) return std::unexpected(NativeRangeError{NativeRangeError::Kind::span_not_finite});
  return {};
}

base::Result<double, NativeValueError> native_parameter_normalize(double minimum, double maximum, double value) noexcept {
  using Kind = NativeValueError::Kind;
  // This test has to come first, because NaN compares false with both bounds and would pass the
  // range test below.
  if (!std::isfinite(value)) return std::unexpected(NativeValueError{Kind::not_finite, value, minimum, maximum});
  if (value < minimum || value > maximum) {
    return std::unexpected(NativeValueError{Kind::outside_range, value, minimum, maximum});
  }
  double normalized = 0.0;
  // The ends are assigned rather than computed, so they come out as exactly 0.0 and 1.0 whatever
  // the rounding of the division.
  if (value == minimum) {
    normalized = 0.0;
  } else if (value == maximum) {
    normalized = 1.0;
  } else {
    // In the range -12 to 12 the value 6 gives 18 / 24 = 0.75.
    normalized = (value - minimum) / (maximum - minimum);
  }
  auto checked = protocol::protocol_check_normalized_value(normalized);
  if (!checked) return std::unexpected(NativeValueError{Kind::not_normalizable, value, minimum, maximum, checked.error()});
  return *checked;
}

}  // namespace brindlex::plugin_host::hosted_bridge

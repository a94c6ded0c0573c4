/*
 * Converts between a parameter's native value and its 0-to-1 normalized form, treating both ends
 * of the range exactly, and words the errors of the normalizing direction. Normalizing validates
 * its value, while denormalizing computes without checks.
 */
#include "brindlex/plugin_host/nested_clap/parameter_values.hpp"

#include <cmath>

#include "brindlex/base/number_text.hpp"

namespace brindlex::plugin_host::nested_clap {

std::string NativeValueError::text() const {
  switch (kind) {
    case Kind::not_finite:
      return "native parameter value must be finite";
    case Kind::outside_range:
      return "native parameter value " + base::shortest_text(value) + " is outside [" +
             base::shortest_text(minimum) + ", " + base::shortest_text(maximum) + "]";
    case Kind::not_normalizable:
      return "native parameter value could not be normalized: " + check.text();
  }
  return {};
}

base::Result<double, NativeValueError> native_parameter_normalize(double minimum, double maximum,
                                                                double plain) noexcept {
  // This must come first, because NaN makes both range comparisons below false and would slip
  // through them.
  if (!std::isfinite(plain)) {
    return std::unexpected(NativeValueError{NativeValueError::Kind::not_finite, plain, minimum, maximum});
  }
  if (plain < minimum || plain > maximum) {
    return std::unexpected(NativeValueError{NativeValueError::Kind::outside_range, plain, minimum, maximum});
  }
  // A range whose ends are equal returns here, before the division by zero. Between the ends, 6
  // over [-12, 12] gives 18 / 24 = 0.75.
  if (plain == minimum) {
    return 0.0;
  }
  if (plain == maximum) {
    return 1.0;
  }
  const double normalized = (plain - minimum) / (maximum - minimum);
  auto checked = protocol::protocol_check_normalized_value(normalized);
  if (!checked) {
    return std::unexpected(NativeValueError{NativeValueError::Kind::not_normalizable, plain, minimum,
                                            maximum, checked.error()});
  }
  return normalized;
}

double native_parameter_denormalize(double minimum, double maximum, double normalized) noexcept {
  // Returning the ends directly avoids rounding in the formula, which could otherwise miss the
  // maximum slightly.
  if (normalized == 0.0) {
    return minimum;
  }
  if (normalized == 1.0) {
    return maximum;
  }
  return minimum + (maximum - minimum) * normalized;
}

}  // namespace brindlex::plugin_host::nested_clap

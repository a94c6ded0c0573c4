#pragma once
// Conversions between a nested plugin's native parameter values and normalized values.

#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_host::nested_clap {

struct NativeValueError {
  enum class Kind : std::uint8_t { not_finite, outside_range, not_normalizable };
  Kind kind;
  double value = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  protocol::NormalizedValueError check{};  // for not_normalizable

  [[nodiscard]] std::string text() const;
};

// Exactly 0.0 at the minimum and 1.0 at the maximum; in between the linear position, which must
// pass the protocol's normalized-value check. Pure; never allocates.
[[nodiscard]] base::Result<double, NativeValueError> native_parameter_normalize(double minimum, double maximum,
                                                                              double plain) noexcept;  // real-time

// The inverse: exactly the minimum at 0.0 and the maximum at 1.0.
[[nodiscard]] double native_parameter_denormalize(double minimum, double maximum,
                                                  double normalized) noexcept;  // real-time

}  // namespace brindlex::plugin_host::nested_clap

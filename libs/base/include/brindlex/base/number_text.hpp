#pragma once
// Exact texts of numbers, for error texts and documents whose bytes matter.

#include <cstdint>
#include <string>

namespace brindlex::base {

// Shortest digits that read back as the same value, as std::to_chars picks the layout
// ("0.1", "1e+16", "-0"). Non-finite values give "NaN", "inf", "-inf".
std::string shortest_text(double value);
std::string shortest_text(float value);
// Shortest round-trip digits in plain decimal notation, never an exponent ("2", "-0.25", "1e-07" is
// written "0.0000001").
std::string plain_decimal_text(double value);
// Fixed notation with exactly `digits` digits after the point.
std::string fixed_text(double value, int digits);

std::string integer_text(std::int64_t value);
std::string integer_text(std::uint64_t value);

}  // namespace brindlex::base

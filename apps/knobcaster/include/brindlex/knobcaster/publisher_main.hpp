#pragma once
// knobcaster's entry: the command line, the capability line, the start-up of one publication, its
// stop reasons, the "stopped" line and the standard-error text.

#include <span>
#include <string>
#include <string_view>

#include "brindlex/json/value.hpp"

namespace brindlex::knobcaster {

inline constexpr std::string_view kStoppedText =
    "Parameter publication stopped; grants and queued input are no longer valid.\n";

enum class Mode : std::uint8_t { capabilities, publish, usage };

// None: publish; exactly "--capabilities": the capability line; anything else: usage (exit 2).
[[nodiscard]] Mode publisher_mode(std::span<const std::string_view> arguments);

// The 20 features of this build.
[[nodiscard]] json::Value capability_line();

// The stop reason that a failure's text gives in the "stopped" line.
[[nodiscard]] std::string_view stop_reason(std::string_view failure);

// Runs the program; the exit code (0, 1 or 2).
int publisher_main(std::span<const std::string_view> arguments);

}  // namespace brindlex::knobcaster

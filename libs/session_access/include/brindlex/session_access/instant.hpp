#pragma once
// Monotonic instants and durations as whole seconds and nanoseconds, given by the caller: the
// session never reads a clock, so every rule about time is tested with made-up instants.

#include <compare>
#include <cstdint>
#include <optional>

namespace brindlex::session_access {

inline constexpr std::uint32_t kNanosecondsPerSecond = 1000000000;

class Duration {
 public:
  constexpr Duration() = default;
  // Nothing unless the nanoseconds are below one second.
  static constexpr std::optional<Duration> make(std::uint64_t seconds, std::uint32_t nanoseconds) {
    if (nanoseconds >= kNanosecondsPerSecond) return std::nullopt;
    return Duration(seconds, nanoseconds);
  }
  static constexpr Duration from_seconds(std::uint64_t seconds) { return Duration(seconds, 0); }
  static constexpr Duration from_milliseconds(std::uint64_t milliseconds) {
    return Duration(milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000) * 1000000);
  }
  static constexpr Duration from_nanoseconds(std::uint64_t nanoseconds) {
    return Duration(nanoseconds / kNanosecondsPerSecond, static_cast<std::uint32_t>(nanoseconds % kNanosecondsPerSecond));
  }

  [[nodiscard]] constexpr std::uint64_t seconds() const { return seconds_; }
  [[nodiscard]] constexpr std::uint32_t nanoseconds() const { return nanoseconds_; }
  [[nodiscard]] constexpr bool is_zero() const { return seconds_ == 0 && nanoseconds_ == 0; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(std::uint64_t seconds, std::uint32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {}
  std::uint64_t seconds_ = 0;
  std::uint32_t nanoseconds_ = 0;
};

class Instant {
 public:
  constexpr Instant() = default;
  static constexpr std::optional<Instant> make(std::uint64_t seconds, std::uint32_t nanoseconds) {
    if (nanoseconds >= kNanosecondsPerSecond) return std::nullopt;
    return Instant(seconds, nanoseconds);
  }
  [[nodiscard]] constexpr std::uint64_t seconds() const { return seconds_; }
  [[nodiscard]] constexpr std::uint32_t nanoseconds() const { return nanoseconds_; }
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

  // The instant `duration` later, or nothing when it cannot be represented.
  [[nodiscard]] constexpr std::optional<Instant> plus(Duration duration) const {
    std::uint32_t nanoseconds = nanoseconds_ + duration.nanoseconds();
    std::uint64_t carry = 0;
    if (nanoseconds >= kNanosecondsPerSecond) {
      nanoseconds -= kNanosecondsPerSecond;
      carry = 1;
    }
    if (duration.seconds() > UINT64_MAX - seconds_ || carry > UINT64_MAX - seconds_ - duration.seconds()) {
      return std::nullopt;
    }
    return Instant(seconds_ + duration.seconds() + carry, nanoseconds);
  }
  // How long after `earlier` this instant is; zero when it is not later.
  [[nodiscard]] constexpr Duration since(Instant earlier) const {
    if (*this <= earlier) return Duration{};
    std::uint64_t seconds = seconds_ - earlier.seconds_;
    std::uint32_t nanoseconds = nanoseconds_;
    if (nanoseconds < earlier.nanoseconds_) {
      nanoseconds += kNanosecondsPerSecond;
      seconds -= 1;
    }
    return *Duration::make(seconds, nanoseconds - earlier.nanoseconds_);
  }

 private:
  constexpr Instant(std::uint64_t seconds, std::uint32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {}
  std::uint64_t seconds_ = 0;
  std::uint32_t nanoseconds_ = 0;
};

}  // namespace brindlex::session_access

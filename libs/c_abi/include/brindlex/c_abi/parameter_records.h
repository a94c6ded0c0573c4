/* What one parameter event is, as every room passes it on: the gesture phase and the event of
   (position, value, phase). One form from the daemon's command down to the hosted plugin and from
   the plugin back to the DAW, in every kind (the CLAP kind through its C interface, the VST3 and
   the native kinds in C++), so that no boundary turns one set of numbers into another.
   C sees the phase as a 32-bit number and the BRINDLEX_GESTURE_ names; C++ sees
   brindlex::GesturePhase, of the same size, and reads a number as a phase only through
   gesture_phase_from_number below: this header is the one place that turns one into the other. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef BRINDLEX_C_STATIC_ASSERT
#ifdef __cplusplus
#define BRINDLEX_C_DEFAULT(value) = value
#define BRINDLEX_C_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define BRINDLEX_C_DEFAULT(value)
#define BRINDLEX_C_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#endif

#ifdef __cplusplus
#include <optional>

namespace brindlex {

/* The four phases of a gesture, which are also what a parameter event does:
   begin     begins a gesture and sets the value;
   update    sets the value;
   end       sets the value and ends the gesture;
   cancel    ends the gesture without a value. */
enum class GesturePhase : uint32_t { begin = 1, update = 2, end = 3, cancel = 4 };

}  // namespace brindlex

typedef brindlex::GesturePhase brindlex_gesture_phase;
#else
typedef uint32_t brindlex_gesture_phase; /* BRINDLEX_GESTURE_ */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The phases as C names them: BEGIN begins a gesture and sets the value, UPDATE sets the value,
   END sets the value and ends the gesture, CANCEL ends the gesture without a value. */
enum {
  BRINDLEX_GESTURE_BEGIN = 1,
  BRINDLEX_GESTURE_UPDATE = 2,
  BRINDLEX_GESTURE_END = 3,
  BRINDLEX_GESTURE_CANCEL = 4,
};

/* One parameter event: the position in the instance's parameter list, the normalized value (which
   CANCEL does not set) and the phase. 12 bytes; C++ sees an update of the first parameter to 0. */
typedef struct brindlex_hosted_parameter_event {
  uint32_t position BRINDLEX_C_DEFAULT(0);
  float value BRINDLEX_C_DEFAULT(0.0F);
  brindlex_gesture_phase kind BRINDLEX_C_DEFAULT(brindlex::GesturePhase::update);
} brindlex_hosted_parameter_event;

BRINDLEX_C_STATIC_ASSERT(sizeof(brindlex_gesture_phase) == 4, "gesture phase size");
BRINDLEX_C_STATIC_ASSERT(sizeof(brindlex_hosted_parameter_event) == 12 &&
                             offsetof(brindlex_hosted_parameter_event, value) == 4 &&
                             offsetof(brindlex_hosted_parameter_event, kind) == 8,
                         "parameter event layout");

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace brindlex {

using HostedParameterEvent = brindlex_hosted_parameter_event;

/* The number a phase is written as where it is packed (a slot, a shared entry, a wire field). */
constexpr uint32_t gesture_phase_number(GesturePhase phase) noexcept { return static_cast<uint32_t>(phase); }

/* The phase a number names; none for a number that names no phase (0, or above 4). */
constexpr std::optional<GesturePhase> gesture_phase_from_number(uint64_t number) noexcept {
  if (number < BRINDLEX_GESTURE_BEGIN || number > BRINDLEX_GESTURE_CANCEL) return std::nullopt;
  return static_cast<GesturePhase>(number);
}

/* True for the four phases; false for a number held in the type that names none. */
constexpr bool gesture_phase_known(GesturePhase phase) noexcept {
  return gesture_phase_from_number(gesture_phase_number(phase)).has_value();
}

static_assert(gesture_phase_number(GesturePhase::begin) == BRINDLEX_GESTURE_BEGIN &&
                  gesture_phase_number(GesturePhase::update) == BRINDLEX_GESTURE_UPDATE &&
                  gesture_phase_number(GesturePhase::end) == BRINDLEX_GESTURE_END &&
                  gesture_phase_number(GesturePhase::cancel) == BRINDLEX_GESTURE_CANCEL,
              "the C names and the C++ phases are one set");

}  // namespace brindlex
#endif

/* Compiled as C: the parameter records stay valid C11 and C fills them with the C names. */
#include "brindlex/c_abi/parameter_records.h"

brindlex_hosted_parameter_event brindlex_parameter_event_from_c(uint32_t position, float value, uint32_t phase);

brindlex_hosted_parameter_event brindlex_parameter_event_from_c(uint32_t position, float value, uint32_t phase) {
  brindlex_hosted_parameter_event event = {position, value, phase};
  return event;
}

int brindlex_parameter_phase_names_in_c(uint32_t out[4]);

int brindlex_parameter_phase_names_in_c(uint32_t out[4]) {
  out[0] = BRINDLEX_GESTURE_BEGIN;
  out[1] = BRINDLEX_GESTURE_UPDATE;
  out[2] = BRINDLEX_GESTURE_END;
  out[3] = BRINDLEX_GESTURE_CANCEL;
  return 4;
}

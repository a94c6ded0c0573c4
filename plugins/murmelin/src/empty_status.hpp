#pragma once
// The engine status the processor answers with when there is no engine to ask.

#include "brindlex/murmelin/murmelin_processor.hpp"

namespace brindlex::murmelin::processor_detail {

inline MurmelinStatus empty_status() noexcept {
  MurmelinStatus status{};
  status.detected_note = -1;
  status.input_level_db = -120;
  return status;
}

}  // namespace brindlex::murmelin::processor_detail

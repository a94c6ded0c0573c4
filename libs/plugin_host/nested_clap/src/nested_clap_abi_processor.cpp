// The nested CLAP C interface: activation and the processor on the audio thread.
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include "abi_handles.hpp"
#include "nested_clap_abi_common.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

using brindlex::plugin_host::nested_clap::InputChannel;
using brindlex::plugin_host::nested_clap::NestedActivation;
using brindlex::plugin_host::nested_clap::OutputChannel;
using brindlex::plugin_host::nested_clap::ProcessorErrorSlot;
using brindlex::plugin_host::nested_clap::abi::kOk;
using brindlex::plugin_host::nested_clap::abi::kInvalid;
using brindlex::plugin_host::nested_clap::abi::kEmptied;
using brindlex::plugin_host::nested_clap::abi::kFailed;

extern "C" {

// On success the caller owns the handle in processor_out and must end it with
// brindlex_nested_clap_deactivate. On a failure after the null tests, processor_out holds null and
// last_error the reason.
int32_t brindlex_nested_clap_activate(brindlex_nested_clap_context* context, const brindlex_nested_activation* activation,
                                      brindlex_nested_clap_processor** processor_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_activate");
    if (context == nullptr || activation == nullptr || processor_out == nullptr) {
      return kInvalid;
    }
    *processor_out = nullptr;
    // The C record holds a signed count and the C++ one an unsigned count. Without this test, -1
    // would become 4294967295 in the cast below.
    if (activation->maximum_frames < 0) {
      context->last_error = "Audio activation failed: nested frame bounds must fit 1..=8192";
      return kFailed;
    }
    // Filled by position, so the order here must follow the members of NestedActivation.
    const NestedActivation record{activation->sample_rate, activation->minimum_frames,
                                  static_cast<uint32_t>(activation->maximum_frames), activation->input_channels,
                                  activation->output_channels, activation->offline != 0};
    auto processor = brindlex::plugin_host::nested_clap::nested_clap_activate(*context->instance, record);
    if (!processor) {
      context->last_error = "Audio activation failed: " + processor.error().text();
      return kFailed;
    }
    // Starts without a capture and without an error slot; both are added below, before the caller
    // sees the handle.
    auto* handle = new brindlex_nested_clap_processor{std::move(*processor), {}, std::nullopt, std::nullopt, {}};
    const double rate = activation->sample_rate;
    // A capture is made only for live playing outside a rack insert, and only at a whole rate from
    // 8000 to 192000. 44100.5 is cut to 44100, differs from itself and gets none. The range is
    // tested before the cast, because converting a double that does not fit is undefined; NaN
    // fails the range test too.
    if (activation->offline == 0 && !context->rack_insert && rate >= 8000.0 && rate <= 192000.0 &&
        rate == static_cast<double>(static_cast<uint32_t>(rate))) {
      // Without a capture the instance still plays; only its outbound copy is missing.
      if (auto started = brindlex::plugin_host::outbound::outbound_audio_start_capture(static_cast<uint32_t>(rate),
                                                                                   context->instance->host_shared().clock)) {
        // The writer is what brindlex_nested_clap_publish_output feeds on the audio thread; the
        // owner is held beside it only to keep the capture running until deactivation.
        handle->outbound_writer.emplace(std::move(started->writer));
        handle->outbound_capture.emplace(std::move(started->owner));
      }
    }
    context->last_error.clear();
    // Each activation gets a fresh slot, so errors from an earlier processor do not show up in
    // this one. Context and handle share it: the audio thread records there and does not touch
    // last_error, which the owner thread writes.
    context->error_slot = std::make_shared<ProcessorErrorSlot>();
    handle->error_slot = context->error_slot;
    *processor_out = handle;
    return kOk;
  });
}

int32_t brindlex_nested_clap_deactivate(brindlex_nested_clap_context* context, brindlex_nested_clap_processor* processor) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_deactivate");
    // The last exit that leaves the handle with the caller. Past this point it is freed whatever
    // the result.
    if (context == nullptr || processor == nullptr) {
      return kInvalid;
    }
    // Ownership is taken before anything can fail, so every return below frees the handle. The
    // caller must not use the pointer again, not even after kFailed.
    const std::unique_ptr<brindlex_nested_clap_processor> handle(processor);
    handle->audio_thread.report("nested processor");
    // A handle whose processor is already gone has nothing to deactivate, but it is still freed on
    // the way out.
    if (!handle->processor) {
      return kEmptied;
    }
    // The capture's worker is stopped and joined before the plugin stops.
    handle->outbound_writer.reset();
    // The writer was dropped just before, so it never outlives the owner of its capture.
    handle->outbound_capture.reset();
    // The processor is moved into the call, so it cannot be given back for a second try if the
    // deactivation fails.
    auto deactivated =
        brindlex::plugin_host::nested_clap::nested_clap_deactivate(*context->instance, std::move(handle->processor));
    if (!deactivated) {
      context->last_error = "Audio deactivation failed: " + deactivated.error().text();
      return kFailed;
    }
    return kOk;
  });
}

int32_t brindlex_nested_clap_process(brindlex_nested_clap_processor* processor, const float* const* inputs,
                                     uint32_t input_count, float* const* outputs, uint32_t output_count,
                                     uint32_t frames, const brindlex_block_midi_event* events, uint32_t event_count,
                                     const brindlex_block_transport* transport, uint8_t* status_out) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_process");
    // The limit of 64 channels is the size of the arrays below, so the two must change together.
    // At least one output is required, while inputs and events may be absent if their count is 0.
    // The casts make one test cover both ends of the time signature: -1 becomes 4294967295 and is
    // refused.
    if (processor == nullptr || outputs == nullptr || transport == nullptr || status_out == nullptr ||
        input_count > 64 || event_count > 256 || output_count < 1 || output_count > 64 ||
        (input_count > 0 && inputs == nullptr) || (event_count > 0 && events == nullptr) ||
        static_cast<uint32_t>(transport->time_signature_numerator) > 65535 ||
        static_cast<uint32_t>(transport->time_signature_denominator) > 65535) {
      return kInvalid;
    }
    // Fixed arrays on the stack spare the audio thread an allocation for each block.
    std::array<InputChannel, 64> in{};
    std::array<OutputChannel, 64> out{};
    for (uint32_t channel = 0; channel < input_count; ++channel) {
      // Every channel is tested before the plugin runs, so a null pointer refuses the block as a
      // whole and no output is half written.
      if (inputs[channel] == nullptr) {
        return kInvalid;
      }
      in[channel] = InputChannel{inputs[channel], frames};
    }
    for (uint32_t channel = 0; channel < output_count; ++channel) {
      if (outputs[channel] == nullptr) {
        return kInvalid;
      }
      out[channel] = OutputChannel{outputs[channel], frames};
    }
    // Tested apart from the arguments, so that a handle without a processor gives kEmptied and not
    // kInvalid.
    if (!processor->processor) {
      return kEmptied;
    }
    // The spans cover only the channels in use: with 2 outputs, the other 62 entries of the array
    // are not passed on.
    auto status = processor->processor->nested_clap_process_block(std::span(in.data(), input_count),
                                                                  std::span(out.data(), output_count),
                                                                  std::span(events, event_count), *transport);
    if (!status) {
      // The text goes to the shared slot, where the context can reach it. status_out is written
      // only on success.
      processor->error_slot->record(status.error().text());
      return kFailed;
    }
    *status_out = *status;
    return kOk;
  });
}

int32_t brindlex_nested_clap_flush_parameters(brindlex_nested_clap_processor* processor) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_flush_parameters");
    // Unlike the process entry, a handle without a processor counts as invalid here and does not
    // give kEmptied.
    if (processor == nullptr || !processor->processor) {
      return kInvalid;
    }
    auto flushed = processor->processor->nested_processor_flush_parameters();
    if (!flushed) {
      processor->error_slot->record(flushed.error().text());
      return kFailed;
    }
    return kOk;
  });
}

int32_t brindlex_nested_clap_reset(brindlex_nested_clap_processor* processor) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_reset");
    if (processor == nullptr || !processor->processor) {
      return kInvalid;
    }
    // Returns nothing to test, so the entry succeeds whenever there is a processor.
    processor->processor->nested_clap_processor_reset();
    return kOk;
  });
}

void brindlex_nested_clap_publish_output(brindlex_nested_clap_processor* processor, const float* const* channels,
                                         uint32_t channel_count, uint32_t frames) noexcept {  // real-time
  brindlex::c_abi::guarded_entry([&] {
    brindlex::plugin_host::nested_clap::check_audio_thread(processor, "brindlex_nested_clap_publish_output");
    // A missing writer is an ordinary case, as activation may have made no capture. The channel
    // and frame limits are tested here because this entry has no status to report a refusal with.
    if (processor == nullptr || channels == nullptr || channel_count < 1 || channel_count > 2 || frames < 1 ||
        frames > brindlex::plugin_host::outbound::kOutboundMaxBlockFrames || !processor->outbound_writer) {
      return;
    }
    const float* left = channels[0];
    // With one channel the index is 0, so left and right are the same buffer; with two it is 1.
    const float* right = channels[channel_count - 1];
    if (left == nullptr || right == nullptr) {
      return;
    }
    // A refused or dropped block is the capture's to count; the audio path goes on either way.
    processor->outbound_writer->push_block(left, frames, right, frames);
  });
}

}  // extern "C"

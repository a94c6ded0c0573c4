// Encoders size their payload first and allocate once; decoders refuse an oversized payload before
// they allocate anything. A counting operator new shows both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/protocol_error.hpp"
#include "brindlex/protocol/resume.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "test_support.hpp"

namespace {
// One counter per thread, so allocations made by other threads do not disturb a measurement.
thread_local std::size_t t_allocations = 0;
}  // namespace

// GCC sees the replaced operators inlined into callers and takes malloc and free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  // malloc(0) may return null, which would look like exhausted memory and throw here. Asking for
  // one byte gives a zero-sized new the non-null pointer it must return.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Blocks come from malloc in the operators above and below, so the matching deletes have to use
// free. Frees are not counted.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
// Forwards to the single-object form, which does the counting; another increment here would count
// an array twice.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  // This form reports failure by returning null, as its callers expect, instead of throwing.
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace brindlex::protocol {
namespace {

using testing::kSession;
using testing::kSource;
using testing::numbered;

// Works by difference, so the counter is not reset between measurements. The std::function is
// already built when the first reading is taken and is passed by reference, so wrapping the work
// costs nothing inside the window.
std::size_t allocations_of(const std::function<void()>& work) {
  const std::size_t before = t_allocations;
  work();
  return t_allocations - before;
}

TEST(Allocation, EncodersAllocateExactlyOnce) {
  const Identity instance = numbered(0x20);
  std::vector<SnapshotParameter> entries;
  std::vector<DeltaParameter> changes;
  // A hundred entries make a buffer that grows step by step show up as several allocations. The
  // counter is a std::uint8_t, so the bound has to stay below 255 for the loop to end.
  for (std::uint8_t n = 1; n <= 100; ++n) {
    entries.push_back({instance, numbered(0x40, n), 0.5, n, n});
    changes.push_back({instance, numbered(0x40, n), 0.25, n, n + 1U});
  }
  // The fixtures from here on are built before any counting starts, so what they allocate does not
  // reach a result.
  const auto snapshot = state_snapshot_new({1, 5}, kSession, 200, entries).value();
  const auto delta = state_delta_new({1, 5}, kSession, 200, 201, changes).value();
  const std::vector<StateDelta> run{delta};
  const auto batch = state_delta_coalesce(run).value();
  std::vector<ParameterDescriptor> descriptors;
  for (std::uint8_t n = 1; n <= 50; ++n) descriptors.push_back(testing::descriptor(instance, numbered(0x40, n)));
  const auto manifest = parameter_manifest_new({1, 5}, descriptors).value();
  // The handle table and the manifest lists describe the same source and instance, and the
  // instance entry names the plugin numbered(0x30) from the plugin list. Keep these identities in
  // step when changing the fixture.
  const auto table = session_handle_table_new({1, 5}, kSession, 1, {{1, kSource}}, {{1, 1, instance}}, {}).value();
  const auto setup = session_manifest_validate(table, {*source_manifest_entry_new(kSource, "s")},
                                               {*plugin_manifest_entry_new(numbered(0x30), "p")},
                                               {*plugin_instance_manifest_entry_new(instance, kSource, numbered(0x30), "i")})
                         .value();
  const ParameterCommand command{instance, numbered(0x40), numbered(0x50), GesturePhase::update, 0.5, 3};
  const auto message_id = protocol_derive_message_id(kSession, kSource, 1);
  // The delta payload is encoded here, outside the measured call, so the "frame" case counts only
  // what building the frame itself allocates.
  const MessageEnvelope envelope{{1, 5}, MessageType::StateDelta, kSession, kSource, message_id, 1,
                                 MessageOrigin{kSource, message_id}, 5, protocol_encode_state_delta(delta)};
  const auto transport = testing::transport(5, 65536, 65536);
  const ParameterObservation observation{instance, numbered(0x40), 0.5, ObservationCause::plugin_editor};
  const auto acknowledgement = parameter_acknowledgement_new(instance, numbered(0x40), numbered(0x50),
                                                             GesturePhase::update, AcknowledgementStatus::applied, 0.5,
                                                             0.5, 3, 4, 9)
                                   .value();
  const auto plan = state_resume_plan_new({{1, 5}, kSession, kSource, numbered(0x60), 7, 9, StateResumeMode::deltas,
                                           StateResumeReason::retained, 2})
                        .value();
  const DisplayTextResponse response{instance, numbered(0x40), 0.5, "50 %"};
  const auto limits = check_transport_limits(8192, 8192).value();
  const auto offer = transport_offer_new({{1, 5}}, {WireCodec::Protobuf}, {Compression::None}, limits).value();
  const auto error = protocol_error_new(ProtocolErrorCode::message_refused, "refused", message_id, false, {}).value();

  // The lambdas capture the fixtures by reference, which works because both live until the end of
  // the test. Each result is dropped inside the lambda, and since frees are not counted, its
  // buffer still shows as one allocation.
  const std::vector<std::pair<const char*, std::function<void()>>> encoders = {
      {"snapshot", [&] { (void)protocol_encode_state_snapshot(snapshot); }},
      {"delta", [&] { (void)protocol_encode_state_delta(delta); }},
      {"batch", [&] { (void)protocol_encode_update_batch(batch); }},
      {"manifest", [&] { (void)protocol_encode_parameter_manifest(manifest); }},
      {"session setup", [&] { (void)protocol_encode_session_setup(setup); }},
      {"command", [&] { (void)protocol_encode_parameter_command(command); }},
      {"frame", [&] { (void)protocol_encode_frame(envelope, transport); }},
      {"observation", [&] { (void)protocol_encode_parameter_observation(observation); }},
      {"acknowledgement", [&] { (void)protocol_encode_parameter_acknowledgement(acknowledgement); }},
      {"resume plan", [&] { (void)protocol_encode_state_resume_plan(plan); }},
      {"display text response", [&] { (void)protocol_encode_display_text_response(response); }},
      {"transport offer", [&] { (void)protocol_encode_transport_offer(offer); }},
      {"transport accept", [&] { (void)protocol_encode_transport_accept(transport); }},
      {"protocol error", [&] { (void)protocol_encode_protocol_error(error); }},
  };
  // The count must be exactly one: 2 would point to a buffer that grew or to a temporary copy.
  for (const auto& [name, encode] : encoders) EXPECT_EQ(allocations_of(encode), 1U) << name;
}

TEST(Allocation, OversizedPayloadsAreRefusedBeforeAnyAllocation) {
  // One byte more than 4096.
  const std::vector<std::uint8_t> control(4097, 0);
  // One byte more than 4 MiB: 4 * 1024 * 1024 = 4194304.
  const std::vector<std::uint8_t> structured(4194305, 0);
  // Collects the outcomes so that no assertion runs inside the measured window. The &= evaluates
  // its right side even once the flag is false, so a decoder still runs after an earlier one has
  // accepted its input.
  bool all_refused = true;
  const std::vector<std::pair<const char*, std::function<void()>>> decoders = {
      {"command", [&] { all_refused &= !protocol_decode_parameter_command(control).has_value(); }},
      {"observation", [&] { all_refused &= !protocol_decode_parameter_observation(control).has_value(); }},
      {"display text", [&] { all_refused &= !protocol_decode_display_text_request(control).has_value(); }},
      {"resume", [&] { all_refused &= !protocol_decode_state_resume(control).has_value(); }},
      {"transport offer", [&] { all_refused &= !protocol_decode_transport_offer(control).has_value(); }},
      {"transport accept", [&] { all_refused &= !protocol_decode_transport_accept(control).has_value(); }},
      {"snapshot", [&] { all_refused &= !protocol_decode_state_snapshot(structured).has_value(); }},
      {"manifest", [&] { all_refused &= !protocol_decode_parameter_manifest(structured).has_value(); }},
      {"session setup", [&] { all_refused &= !protocol_decode_session_setup(structured).has_value(); }},
  };
  // Zero also covers the refusal itself: the error has to carry the sizes as numbers and leave
  // building its sentence to text().
  for (const auto& [name, decode] : decoders) EXPECT_EQ(allocations_of(decode), 0U) << name;
  EXPECT_TRUE(all_refused);
}

}  // namespace
}  // namespace brindlex::protocol

// The C entries: find the engine, check the pointers and forward, through the C edge's one guard,
// so that no exception crosses into the caller.
#include <algorithm>
#include <cstring>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/voice_engine.hpp"

namespace {

using brindlex::c_abi::guarded_entry;
using brindlex::voice_core::KeySample;
using brindlex::voice_core::VoiceBank;
using brindlex::voice_core::VoiceEngine;

// Every entry but new and free: a null handle is refused before the body runs.
template <typename Result, typename Body>
Result with_engine(MurmelinEngine* handle, Result refused, Body&& body) noexcept {
  // The same refused value serves a null handle and, as the guard's fallback, a body that throws.
  // For entries that return a count, a caller therefore cannot tell a refused call from an empty
  // list.
  if (handle == nullptr) return refused;
  return guarded_entry<Result>(refused, [&]() -> Result {
    // The handle is the engine's own address under another type, so only a pointer that
    // murmelin_engine_new returned and that has not been freed may come in.
    return std::forward<Body>(body)(*reinterpret_cast<VoiceEngine*>(handle));
  });
}

using brindlex::voice_core::EngineState;
// murmelin_status_get hands out the state's number as it is stored, so a mismatch would make
// callers read the wrong state.
static_assert(static_cast<std::uint32_t>(EngineState::empty) == MURMELIN_STATE_EMPTY &&
              static_cast<std::uint32_t>(EngineState::capturing) == MURMELIN_STATE_CAPTURING &&
              static_cast<std::uint32_t>(EngineState::analysing) == MURMELIN_STATE_ANALYSING &&
              static_cast<std::uint32_t>(EngineState::ready) == MURMELIN_STATE_READY &&
              static_cast<std::uint32_t>(EngineState::failed) == MURMELIN_STATE_FAILED,
              "the engine's states are the C interface's");

// Saturates instead of wrapping: 300 becomes 255, where a plain cast would give 44.
std::uint8_t clamp_u8(std::uint64_t value) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(value, 255)); }
std::uint32_t clamp_u32(std::uint64_t value) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX)); }

// The two-call list protocol: the count always, the first records when there is room for any.
template <typename Record>
std::uint64_t copy_list(const std::vector<Record>& records, Record* out, std::uint64_t capacity) {
  // With five records and room for three, the first three are copied and 5 is returned, which
  // tells the caller that its buffer was too small. The bank may be replaced between the sizing
  // call and the copying call, so the second count has to be checked too.
  if (out != nullptr && capacity != 0) {
    std::copy_n(records.begin(), std::min<std::uint64_t>(capacity, records.size()), out);
  }
  return records.size();
}

// Both indexes come from the caller, so both are checked before use. The result points into the
// bank, which must be kept alive for as long as the pointer is used.
const KeySample* find_take(const VoiceBank& bank, std::uint8_t key, std::uint64_t take) {
  if (key >= bank.keys.size() || take >= bank.keys[key].size()) return nullptr;
  return &bank.keys[key][take];
}

}  // namespace

extern "C" {

MurmelinEngine* murmelin_engine_new(float sample_rate, uint32_t max_capture_seconds) noexcept {
  return guarded_entry<MurmelinEngine*>(nullptr, [&]() -> MurmelinEngine* {
    auto engine = VoiceEngine::create(sample_rate, max_capture_seconds);
    // The reason for a failure is not passed on; the caller sees only a null handle.
    if (!engine) return nullptr;
    // Ownership goes to the caller here, and murmelin_engine_free is the entry that takes it back.
    return reinterpret_cast<MurmelinEngine*>(engine->release());
  });
}

// Null is accepted and does nothing. The handle must not be used afterwards, nor may another entry
// still be running on it, since the engine is destroyed here.
void murmelin_engine_free(MurmelinEngine* engine) noexcept {
  if (engine == nullptr) return;
  guarded_entry([&] { delete reinterpret_cast<VoiceEngine*>(engine); });
}

// There is no result to report, so a call with a null handle is dropped silently. The body returns
// true only because with_engine needs a value.
void murmelin_param_set(MurmelinEngine* engine, uint32_t index, float value) noexcept {
  (void)with_engine(engine, false, [&](VoiceEngine& e) {
    e.set_parameter(index, value);
    return true;
  });
}

// real-time
bool murmelin_engine_process(MurmelinEngine* engine, const float* voice_left, const float* voice_right,
                             const float* carrier_left, const float* carrier_right, float* out_left, float* out_right,
                             uint64_t frames, const MurmelinMidiEvent* events, uint64_t event_count) noexcept {
  // The voice and output buffers are required and must hold at least the given number of frames.
  // The carrier pointers are not checked but handed on as they are, null included.
  if (voice_left == nullptr || voice_right == nullptr || out_left == nullptr || out_right == nullptr || frames == 0) return false;
  return with_engine(engine, false, [&](VoiceEngine& e) {
    // A null event pointer means no events, whatever event_count says.
    const std::span<const MurmelinMidiEvent> block_events =
        events != nullptr ? std::span<const MurmelinMidiEvent>(events, event_count) : std::span<const MurmelinMidiEvent>();
    (void)e.render(brindlex::voice_core::RenderBuffers{{voice_left, frames}, {voice_right, frames}, carrier_left, carrier_right,
                                                      {out_left, frames}, {out_right, frames}},
                   block_events);
    // The result of render is dropped, so true says only that the block was handed over.
    return true;
  });
}

// real-time
bool murmelin_monitor_process(MurmelinEngine* engine, const float* voice_left, const float* voice_right, uint64_t frames) noexcept {
  if (voice_left == nullptr || voice_right == nullptr || frames == 0) return false;
  return with_engine(engine, false, [&](VoiceEngine& e) {
    // Unlike murmelin_engine_process, this returns the engine's own answer.
    return e.live_pitch_process({voice_left, frames}, {voice_right, frames});
  });
}

// A null handle also reads as 0, so the value alone does not show that an engine answered.
float murmelin_monitor_pitch(MurmelinEngine* engine) noexcept {
  return with_engine(engine, 0.0f, [](VoiceEngine& e) { return e.live_pitch_correction(); });
}

// For this entry and the stop and abort entries below, false may mean a null handle, an exception
// or a refusal by the engine.
bool murmelin_capture_start(MurmelinEngine* engine) noexcept {
  return with_engine(engine, false, [](VoiceEngine& e) { return e.capture_start(); });
}

bool murmelin_capture_stop(MurmelinEngine* engine) noexcept {
  return with_engine(engine, false, [](VoiceEngine& e) { return e.capture_stop(); });
}

bool murmelin_capture_abort(MurmelinEngine* engine) noexcept {
  return with_engine(engine, false, [](VoiceEngine& e) { return e.capture_abort(); });
}

bool murmelin_panic(MurmelinEngine* engine) noexcept {
  return with_engine(engine, false, [](VoiceEngine& e) {
    // True means only that the request was made; the call reports nothing about its effect.
    e.request_panic();
    return true;
  });
}

bool murmelin_audio_import(MurmelinEngine* engine, const float* samples, uint64_t count, float sample_rate) noexcept {
  // Only the pointer and the count are checked here; the sample rate goes to the engine as given.
  if (samples == nullptr || count == 0) return false;
  return with_engine(engine, false, [&](VoiceEngine& e) { return e.import_audio({samples, count}, sample_rate); });
}

bool murmelin_bank_rebuild(MurmelinEngine* engine) noexcept {
  return with_engine(engine, false, [](VoiceEngine& e) { return e.rebuild(); });
}

bool murmelin_bank_reset(MurmelinEngine* engine) noexcept {
  return with_engine(engine, false, [](VoiceEngine& e) { return e.reset_bank(); });
}

bool murmelin_status_get(MurmelinEngine* engine, MurmelinStatus* out) noexcept {
  // Checked before the engine is touched, so a refused call frees no banks either.
  if (out == nullptr) return false;
  return with_engine(engine, false, [&](VoiceEngine& e) {
    // The status is read regularly from the control side: the place where a bank that the render
    // has let go of since it was replaced is freed, not kept until the next publication.
    (void)e.reclaim_banks();
    brindlex::voice_core::EngineShared& shared = e.shared();
    // The state before the bank: the analysis publishes its bank before it says ready, so a status
    // that reads ready also names the bank it made, never the one before it.
    out->state = shared.analysis_state.load();
    // Held in a local so that generation, key count and region count come from one bank even if
    // another is published meanwhile. The remaining values are read one by one and do not form a
    // single snapshot.
    const auto bank = shared.bank.current();
    const bool full = shared.capture_full.load();
    // Limited to the capacity so that the reported time cannot exceed what the buffer holds. 96000
    // captured samples at 48000 Hz read as 2 seconds.
    const std::uint64_t captured = std::min(shared.capture_write_position.load(std::memory_order_relaxed), shared.capture_capacity);
    out->detected_note = shared.detected_note.load(std::memory_order_relaxed);
    out->detected_cents = shared.detected_cents.load(std::memory_order_relaxed);
    out->pitch_confidence = shared.pitch_confidence.load(std::memory_order_relaxed);
    out->input_level_db = shared.input_level_db.load(std::memory_order_relaxed);
    out->capture_seconds = static_cast<float>(captured) / e.sample_rate();
    out->progress = shared.progress.load(std::memory_order_relaxed);
    out->bank_generation = bank->generation;
    out->mapped_key_count = static_cast<std::uint32_t>(bank->summaries.size());
    out->region_count = static_cast<std::uint32_t>(bank->region_count);
    // A full capture has no field of its own and is added to the stored code, so with a stored
    // code of 0 the caller reads MURMELIN_ERROR_CAPTURE_FULL itself.
    out->error_code = shared.error_code.load(std::memory_order_relaxed) + (full ? std::uint32_t{MURMELIN_ERROR_CAPTURE_FULL} : 0u);
    return true;
  });
}

uint64_t murmelin_take_list(MurmelinEngine* engine, MurmelinTakeInfo* out, uint64_t capacity) noexcept {
  return with_engine(engine, std::uint64_t{0}, [&](VoiceEngine& e) {
    // The local keeps this bank alive for the whole walk.
    const auto bank = e.shared().bank.current();
    std::vector<MurmelinTakeInfo> records;
    for (std::size_t key = 0; key < bank->keys.size(); ++key) {
      for (std::size_t t = 0; t < bank->keys[key].size(); ++t) {
        const KeySample& take = bank->keys[key][t];
        // Disabled takes are left out, but the others keep their position in the key's list: if
        // take 0 is disabled, the first record carries index 1. That index is the one the preview,
        // configure and copy entries expect.
        if (take.enabled == 0) continue;
        const bool loop = take.has_loop != 0;
        // Filled by position, so the order must follow the struct; swapping two fields of the same
        // type would still compile. Loop fields are zero for a take without a loop.
        records.push_back(MurmelinTakeInfo{static_cast<std::uint8_t>(key), clamp_u8(t), take.source_note, take.layer, 1,
                                           static_cast<std::uint8_t>(loop ? 1 : 0), take.recorded, 0, bank->sample_rate, take.score,
                                           clamp_u32(take.length), loop ? clamp_u32(take.loop_start) : 0,
                                           loop ? clamp_u32(take.loop_end) : 0, loop ? clamp_u32(take.crossfade) : 0});
      }
    }
    return copy_list(records, out, capacity);
  });
}

uint64_t murmelin_keymap_get(MurmelinEngine* engine, KeySummary* out, uint64_t capacity) noexcept {
  return with_engine(engine, std::uint64_t{0}, [&](VoiceEngine& e) {
    const auto bank = e.shared().bank.current();
    return copy_list(bank->summaries, out, capacity);
  });
}

uint64_t murmelin_key_takes(MurmelinEngine* engine, uint8_t key, MurmelinKeyTake* out, uint64_t capacity) noexcept {
  return with_engine(engine, std::uint64_t{0}, [&](VoiceEngine& e) {
    const auto bank = e.shared().bank.current();
    std::vector<MurmelinKeyTake> records;
    // A key outside the bank gives an empty list. Disabled takes are included with their flag,
    // unlike in murmelin_take_list, so a caller can find them and enable them again.
    if (key < bank->keys.size()) {
      for (std::size_t t = 0; t < bank->keys[key].size(); ++t) {
        const KeySample& take = bank->keys[key][t];
        // The last value is the duration in seconds: 24000 samples at 48000 Hz give 0.5.
        records.push_back(MurmelinKeyTake{key, clamp_u8(t), take.source_note, take.layer, take.enabled,
                                          static_cast<std::uint8_t>(take.has_loop != 0 ? 1 : 0), take.recorded, 0, take.score,
                                          static_cast<float>(take.length) / bank->sample_rate});
      }
    }
    return copy_list(records, out, capacity);
  });
}

bool murmelin_take_preview(MurmelinEngine* engine, uint8_t key, uint64_t take) noexcept {
  return with_engine(engine, false, [&](VoiceEngine& e) {
    // The check holds for the bank current at this moment. Only the indexes are passed on, not the
    // take itself.
    if (find_take(*e.shared().bank.current(), key, take) == nullptr) return false;
    e.request_preview(key, take);
    return true;
  });
}

bool murmelin_take_configure(MurmelinEngine* engine, uint8_t key, uint64_t take, uint8_t enabled) noexcept {
  // Any nonzero value enables the take.
  return with_engine(engine, false, [&](VoiceEngine& e) { return e.configure_take(key, take, enabled != 0); });
}

uint64_t murmelin_sample_copy(MurmelinEngine* engine, uint8_t key, uint64_t take, float* dst, uint64_t capacity) noexcept {
  return with_engine(engine, std::uint64_t{0}, [&](VoiceEngine& e) -> std::uint64_t {
    const auto bank = e.shared().bank.current();
    const KeySample* sample = find_take(*bank, key, take);
    // A disabled take is treated like one that does not exist and reports length 0.
    if (sample == nullptr || sample->enabled == 0) return 0;
    // The smaller of the two lengths keeps the copy inside the vector, and a take without samples
    // counts as empty.
    const std::uint64_t length = sample->samples ? std::min<std::uint64_t>(sample->length, sample->samples->size()) : 0;
    // All or nothing, unlike the lists: a buffer of 100 for a take of 120 samples stays untouched
    // and 120 is returned. The caller has to compare the result with its capacity to know whether
    // samples were written.
    if (dst != nullptr && capacity >= length && length != 0) std::memcpy(dst, sample->samples->data(), length * sizeof(float));
    return length;
  });
}

uint64_t murmelin_state_save(MurmelinEngine* engine, uint8_t* dst, uint64_t capacity) noexcept {
  return with_engine(engine, std::uint64_t{0}, [&](VoiceEngine& e) -> std::uint64_t {
    // The blob is built anew on each call, so asking for the size costs as much as saving, and the
    // size may differ by the next call.
    const std::vector<std::uint8_t> blob = e.save_state();
    // A buffer that is too small is left untouched, because part of a blob could not be loaded
    // again.
    if (dst != nullptr && capacity >= blob.size()) std::memcpy(dst, blob.data(), blob.size());
    return blob.size();
  });
}

bool murmelin_state_load(MurmelinEngine* engine, const uint8_t* blob, uint64_t length) noexcept {
  if (blob == nullptr || length == 0) return false;
  return with_engine(engine, false, [&](VoiceEngine& e) { return e.load_state({blob, length}); });
}

}  // extern "C"

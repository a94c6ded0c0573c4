// The voice actions extension: what a host that drives Murmelin without its editor may ask of it, on
// the message thread.
#include "brindlex/murmelin/murmelin_processor.hpp"

#include <array>

#include "empty_status.hpp"

namespace brindlex::murmelin {
namespace {

using processor_detail::empty_status;

// One entry for each MIDI key, 0 to 127.
constexpr std::uint32_t kActionsKeyCapacity = 128;

MurmelinProcessor* processor_of(void* context) noexcept { return static_cast<MurmelinProcessor*>(context); }

// Also false when no message manager exists, so the actions are refused then.
bool on_message_thread() noexcept { return juce::MessageManager::existsAndIsCurrentThread(); }

}  // namespace

std::uint32_t MurmelinProcessor::actionsStatus(void* context, murmelin_actions_status* status) {
  MurmelinProcessor* self = processor_of(context);
  // The caller must fill in struct_size beforehand. With another size nothing is written, as the
  // layouts may differ.
  if (self == nullptr || status == nullptr || status->struct_size != sizeof(murmelin_actions_status) || !on_message_thread()) return 0;
  MurmelinStatus engine_status = empty_status();
  {
    const EngineUseGuard guard(*self);
    // The guard ends with this scope, before the host is notified below and may call back.
    if (guard.engine() == nullptr || !murmelin_status_get(guard.engine(), &engine_status)) return 0;
  }
  status->struct_size = sizeof(murmelin_actions_status);
  status->analysis_state = engine_status.state;
  status->bank_generation = engine_status.bank_generation;
  status->mapped_note_count = engine_status.mapped_key_count;
  status->error_code = engine_status.error_code;
  status->progress = engine_status.progress;
  status->capture_seconds = engine_status.capture_seconds;
  // A new bank is a change of the project the host should save.
  if (engine_status.state == 3 && engine_status.bank_generation != self->last_notified_bank_generation_) {
    // The generation is noted before the host is told, so a status call made from within the
    // notification does not notify again. Each new generation is reported once, and only when a
    // status is asked for.
    self->last_notified_bank_generation_ = engine_status.bank_generation;
    self->updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
  }
  return 1;
}

std::uint32_t MurmelinProcessor::actionsPushAudio(void* context, const float* samples, std::uint32_t count, std::uint32_t sample_rate) {
  MurmelinProcessor* self = processor_of(context);
  if (self == nullptr || samples == nullptr || !on_message_thread()) return 0;
  if (sample_rate < 8000 || sample_rate > 48000) return 0;
  // At least 0.15 s, rounded up to whole samples: 6615 at 44100 Hz, and 3308 rather than 3307.65
  // at 22051 Hz. The upper limit is 30 s.
  const std::uint64_t shortest = (static_cast<std::uint64_t>(sample_rate) * 15 + 99) / 100;
  const std::uint64_t longest = static_cast<std::uint64_t>(sample_rate) * 30;
  if (count < shortest || count > longest) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Every sample is checked before the import starts, so a single bad one refuses the whole
    // recording. NaN needs the isfinite test, since it would pass the comparison with 1.
    if (!std::isfinite(samples[i]) || std::fabs(samples[i]) > 1.0f) return 0;
  }
  const EngineUseGuard guard(*self);
  if (guard.engine() == nullptr) return 0;
  self->pushParameters(guard.engine());
  return murmelin_audio_import(guard.engine(), samples, count, static_cast<float>(sample_rate)) ? 1 : 0;
}

std::uint32_t MurmelinProcessor::actionsPerform(void* context, std::uint32_t code) {
  MurmelinProcessor* self = processor_of(context);
  if (self == nullptr || !on_message_thread()) return 0;
  const EngineUseGuard guard(*self);
  MurmelinEngine* engine = guard.engine();
  MurmelinStatus status = empty_status();
  if (engine == nullptr || !murmelin_status_get(engine, &status)) return 0;
  // States 1 and 2 block a new capture and a rebuild, while stopping needs state 1. Discard and
  // panic are passed on in any state.
  const bool busy = status.state == 1 || status.state == 2;
  switch (code) {
    case MURMELIN_ACTION_START_CAPTURE:
      return !busy && murmelin_capture_start(engine) ? 1 : 0;
    case MURMELIN_ACTION_STOP_CAPTURE:
      if (status.state != 1) return 0;
      self->pushParameters(engine);
      return murmelin_capture_stop(engine) ? 1 : 0;
    case MURMELIN_ACTION_DISCARD_TAKE:
      return murmelin_capture_abort(engine) ? 1 : 0;
    case MURMELIN_ACTION_REBUILD_MAPPING:
      if (busy) return 0;
      self->pushParameters(engine);
      return murmelin_bank_rebuild(engine) ? 1 : 0;
    case MURMELIN_ACTION_PANIC:
      return murmelin_panic(engine) ? 1 : 0;
    default:
      return 0;
  }
}

std::uint32_t MurmelinProcessor::actionsKeyMap(void* context, murmelin_actions_key* entries, std::uint32_t capacity) {
  MurmelinProcessor* self = processor_of(context);
  // Room for all 128 keys is required even if few are mapped. Failure has its own value because 0
  // is a valid answer, an empty map.
  if (self == nullptr || entries == nullptr || capacity < kActionsKeyCapacity || !on_message_thread()) {
    return MURMELIN_ACTIONS_KEY_MAP_FAILED;
  }
  std::array<KeySummary, kActionsKeyCapacity> keys{};
  std::uint64_t count = 0;
  {
    const EngineUseGuard guard(*self);
    if (guard.engine() == nullptr) return MURMELIN_ACTIONS_KEY_MAP_FAILED;
    count = murmelin_keymap_get(guard.engine(), keys.data(), keys.size());
  }
  // The engine can report more keys than the array holds, so the count is checked before it bounds
  // the loop. The caller's entries are untouched until then.
  if (count > kActionsKeyCapacity) return MURMELIN_ACTIONS_KEY_MAP_FAILED;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = murmelin_actions_key{keys[i].key, keys[i].source_note, keys[i].take_count, keys[i].enabled_count};
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace brindlex::murmelin

/*
 * Turns one source recording into a playable bank on the worker thread. The stages run in a fixed
 * order: pitch frames, note segments, one enhanced and looped region per segment, then the key map
 * and its summaries. The bank stays private to the worker until the last step hands it to the
 * exchange. Between stages the run compares its job number with the shared counter and leaves
 * quietly once a newer job or a state load has moved it on.
 */
#include "brindlex/voice_core/analysis.hpp"

#include <algorithm>
#include <cmath>

#include "brindlex/voice_core/enhance.hpp"
#include "brindlex/voice_core/key_mapping.hpp"
#include "brindlex/voice_core/loop_finder.hpp"
#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/pitch.hpp"
#include "brindlex/voice_core/segment.hpp"
#include "brindlex/voice_core/voice_engine.hpp"

namespace brindlex::voice_core {

namespace {

// NaN gives the low bound. The clamp to 1e9 comes before the cast because casting an infinite or
// huge float to an integer is undefined. With bounds 0 and 9, 3.6 gives 4 and 12.2 gives 9.
std::int64_t nearest(float value, std::int64_t low, std::int64_t high) noexcept {
  if (!(value == value)) return low;
  return std::clamp(static_cast<std::int64_t>(std::round(std::clamp(value, -1e9f, 1e9f))), low, high);
}

// Every write of the worker to the shared status goes through here: under the publish lock and
// only while the job is current, so that a load or a shutdown, which make the job stale first,
// never see an older run write over them.
template <typename Write>
void write_if_current(EngineShared& shared, std::uint64_t job_number, Write&& write) {
  const std::lock_guard publish(shared.publish_mutex);
  if (shared.job_counter.load() == job_number) write();
}

// Marks the worker's outcome as written before the state word that lets the control side start
// the next run, so that a run started on seeing that word finds this one ready to be joined.
void finish(EngineShared& shared, std::uint64_t job_number, std::uint32_t error_code) {
  write_if_current(shared, job_number, [&] {
    shared.worker_done.store(true);
    shared.error_code.store(error_code, std::memory_order_relaxed);
    shared.analysis_state.store(static_cast<std::uint32_t>(EngineState::failed));
  });
}

}  // namespace

// Switches are floats that count as on from 0.5. Whole-number slots are rounded before use, so a
// fill range of 4.6 becomes 5.
AnalysisSettings AnalysisSettings::from_parameters(const std::array<float, 42>& p) noexcept {
  AnalysisSettings settings;
  settings.scale_type = static_cast<std::uint32_t>(nearest(p[Parameter::scale_type], 0, 9));
  settings.fill_range = static_cast<std::int32_t>(nearest(p[Parameter::fill_range], 0, 11));
  settings.note_switch_threshold = std::clamp(p[Parameter::note_switch_threshold], 0.5f, 0.95f);
  settings.transient_merge_ms = std::clamp(p[Parameter::transient_merge_ms], 0.0f, 500.0f);
  settings.clamp_to_scale = p[Parameter::clamp_to_scale] >= 0.5f;
  settings.enhance_samples = p[Parameter::enhance_samples] >= 0.5f;
  settings.improve_voice = p[Parameter::improve_voice] >= 0.5f;
  settings.scale_root = static_cast<std::uint8_t>(nearest(p[Parameter::scale_root], 0, 11));
  return settings;
}

void run_analysis(AnalysisJob job) {
  EngineShared& shared = *job.engine;
  // The number is taken before the first staleness check, so a run that ends without publishing
  // leaves a gap in the generations.
  const std::uint64_t generation = shared.bank_generation_counter.fetch_add(1);
  auto stale = [&] { return shared.job_counter.load() != job.job_number; };
  // Whatever happens below, the worker says it is done before the thread ends.
  struct DoneOnExit {
    // Covers the returns that skip finish(), such as a stale run. Without it worker_free_locked()
    // would refuse new runs forever.
    EngineShared& shared;
    ~DoneOnExit() { shared.worker_done.store(true); }
  } done_on_exit{shared};
  if (stale()) return;
  const float sr = shared.sample_rate;
  // Written as a negated range so that a NaN rate fails too.
  if (!(sr >= kMinSampleRate && sr <= kMaxSampleRate)) return finish(shared, job.job_number, MURMELIN_ERROR_SAMPLE_RATE);
  const std::vector<float>& source = job.source;
  if (source.size() < static_cast<std::size_t>(0.15f * sr)) return finish(shared, job.job_number, MURMELIN_ERROR_SOURCE_TOO_SHORT);

  auto report = [&](float progress) {
    write_if_current(shared, job.job_number, [&] { shared.progress.store(progress, std::memory_order_relaxed); });
  };
  const auto frames = track_pitch(source, sr, AnalysisHooks{stale, report});
  if (!frames) return;
  if (frames->empty()) report(0.3f);
  if (stale()) return;

  SegmentSettings segment_settings;
  segment_settings.scale_type = job.settings.scale_type;
  segment_settings.scale_root = job.settings.scale_root;
  segment_settings.clamp_to_scale = job.settings.clamp_to_scale;
  segment_settings.note_switch_threshold = job.settings.note_switch_threshold;
  segment_settings.transient_merge_ms = job.settings.transient_merge_ms;
  const std::vector<NoteSegment> segments = segment_notes(*frames, sr, source.size(), segment_settings);
  if (segments.empty()) return finish(shared, job.job_number, MURMELIN_ERROR_NO_PITCHED_PART);

  report(0.35f);
  // improve_voice wins when both switches are on; the initial parameters, with just
  // enhance_samples on, give enhance.
  const EnhanceMode mode = job.settings.improve_voice     ? EnhanceMode::improve
                           : job.settings.enhance_samples ? EnhanceMode::enhance
                                                          : EnhanceMode::clean;
  std::vector<NoteRegion> regions;
  regions.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (stale()) return;
    const NoteSegment& segment = segments[i];
    NoteRegion region;
    // The region owns a copy, so enhancing it leaves the source untouched for the segments that
    // follow.
    region.samples.assign(source.begin() + static_cast<std::ptrdiff_t>(segment.start),
                          source.begin() + static_cast<std::ptrdiff_t>(segment.end));
    enhance_region(region.samples, sr, mode, segment.level_db);
    const std::uint64_t length = region.samples.size();
    // Moves the stable part from source positions to region positions, with 0 as the floor. A
    // segment from 1000 to 9000 that is stable from 1500 to 8000 gives 500 to 7000.
    const std::uint64_t steady_start = segment.stable_start > segment.start ? segment.stable_start - segment.start : 0;
    const std::uint64_t steady_end = std::min(length, segment.stable_end > segment.start ? segment.stable_end - segment.start : 0);
    // The loop finder takes the pitch in hertz: note 69 is 440 and note 57 is 220.
    region.loop = find_loop(region.samples, sr, 440.0f * std::exp2((segment.pitch - 69.0f) / 12.0f), steady_start, steady_end);
    region.pitch = segment.pitch;
    region.quality = segment.confidence;
    region.level_db = segment.level_db;
    region.note = segment.note;
    regions.push_back(std::move(region));
    // Regions share the progress from 0.35 to 0.55; with four segments each one adds 0.05.
    report(0.35f + 0.2f * static_cast<float>(i + 1) / static_cast<float>(segments.size()));
  }

  std::optional<KeySlots> keys = map_keys(regions, job.settings.fill_range, sr, stale);
  if (!keys) return;
  auto bank = std::make_shared<VoiceBank>(make_empty_bank(sr, generation));
  bank->keys = std::move(*keys);
  bank->region_count = static_cast<std::int32_t>(segments.size());
  // The summaries must be built before publishing, since the bank is const to its readers from
  // then on.
  build_key_summaries(*bank);
  regions.clear();

  // One lock spans the last check and the publication, so a load cannot slip in between. The ready
  // state is stored last: whoever sees it finds the new bank in place and the worker marked as
  // done.
  const std::lock_guard publish(shared.publish_mutex);
  if (stale()) return;
  shared.progress.store(1.0f, std::memory_order_relaxed);
  shared.bank.publish(std::move(bank));
  shared.worker_done.store(true);
  shared.analysis_state.store(static_cast<std::uint32_t>(EngineState::ready));
}

}  // namespace brindlex::voice_core

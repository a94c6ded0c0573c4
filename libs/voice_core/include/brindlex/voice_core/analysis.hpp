#pragma once
// The analysis run: one worker thread turns the source audio into a fresh bank through pitch
// tracking, segmentation, enhancement, loops and key mapping, and publishes it. A job whose number
// is no longer current (the engine started another or shut down) ends without writing anything.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace brindlex::voice_core {

struct EngineShared;

// The settings a run takes from the parameter block when it starts.
struct AnalysisSettings {
  std::uint32_t scale_type = 0;  // 0..9
  std::int32_t fill_range = 5;   // 0..11
  float note_switch_threshold = 0.75f;
  float transient_merge_ms = 80;
  bool clamp_to_scale = true;
  bool enhance_samples = true;
  bool improve_voice = false;
  std::uint8_t scale_root = 0;  // 0..11
  [[nodiscard]] static AnalysisSettings from_parameters(const std::array<float, 42>& parameters) noexcept;
};

struct AnalysisJob {
  std::vector<float> source;
  std::shared_ptr<EngineShared> engine;
  std::uint64_t job_number = 0;
  AnalysisSettings settings;
};

// The worker's body; every outcome goes through the job's EngineShared.
void run_analysis(AnalysisJob job);

}  // namespace brindlex::voice_core

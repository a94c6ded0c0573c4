#pragma once
// Renders instances in real time as a DAW's engine does: one audio thread of its own, a block of a
// fixed size due on a steady timer, every instance processed in turn. The main thread queues
// parameter changes for the next block and reads back what the plugins reported and how loud they
// are, without the audio thread ever waiting on it. With its transport stopped it renders no block,
// as a DAW at rest may: the audio thread then only flushes a plugin's parameters when the plugin
// asks for it or the host has a change for it.

#include "brindlex/clap_test_host/test_host.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brindlex::clap_test_host {

struct RenderSettings {
  double sample_rate = 48000.0;
  uint32_t frames = 256;
  // The input of every instance: a sine that fits a whole number of periods in a block at the
  // default rate, so that each block of a settled linear chain has the same level.
  float input_amplitude = 0.25f;
  double input_frequency = 750.0;
};

// A parameter value a plugin reported from one of its blocks, or a host change that a block
// delivered to it (so that a test can time what follows from the block that carried the change).
struct RenderedValue {
  clap_id id = 0;
  double value = 0;
  uint64_t block = 0;
  // The steady clock (nanoseconds since its epoch) when the block that carried it returned.
  int64_t block_end_ns = 0;
  bool delivered = false;  // the host's change, not the plugin's report
};

struct RenderLevel {
  uint64_t block = 0;  // blocks rendered so far; 0 before the first
  double input_rms = 0;
  double output_rms = 0;  // of every output channel of the main port, over the last block
};

class RealtimeRenderer {
 public:
  // Activates every instance (main thread) and starts the audio thread, which starts processing
  // on each. `on_reported` is called on the audio thread after a block in which a plugin reported
  // a value (it must not block: a write to a wake-up descriptor, say).
  static base::Result<std::unique_ptr<RealtimeRenderer>, HostError> start(std::vector<Instance*> instances,
                                                                          RenderSettings settings,
                                                                          std::function<void()> on_reported = {});
  // Stops processing on the audio thread, joins it and deactivates every instance.
  ~RealtimeRenderer();
  RealtimeRenderer(const RealtimeRenderer&) = delete;
  RealtimeRenderer& operator=(const RealtimeRenderer&) = delete;

  std::size_t instance_count() const { return lanes_.size(); }
  // Queues a change for the instance's next block; false when its queue is full.
  bool queue_change(std::size_t instance, ParamChange change);
  // Queues a note on or off for the instance's next block, at its start; false when the queue is full.
  bool queue_note(std::size_t instance, NoteEvent note);
  // The values the instance's plugin reported, and the host changes its blocks delivered, since the
  // last call, oldest first.
  std::vector<RenderedValue> take_reported(std::size_t instance);
  RenderLevel level(std::size_t instance) const;
  uint64_t blocks() const { return blocks_.load(); }
  // Blocks that started later than a whole period after they were due.
  uint64_t late_blocks() const { return late_blocks_.load(); }
  const RenderSettings& settings() const { return settings_; }
  // Main thread: the audio thread stops processing every instance after its block, work runs
  // here, and processing starts again on each instance that is active then.
  void with_processing_stopped(const std::function<void()>& work);
  // The transport. Stopped, no instance is processed (each stays active and processing, as a DAW
  // leaves it when it stops calling process): on each period the audio thread calls params.flush
  // of an instance whose plugin asked for one (params.request_flush) or that has changes queued,
  // with those changes; what the plugin reports in it is taken as a block's report. Playing
  // again, blocks follow on.
  void set_playing(bool playing) { playing_.store(playing); }
  bool playing() const { return playing_.load(); }
  // The flushes made for the instance while stopped.
  uint64_t flushes(std::size_t instance) const;

 private:
  struct Lane;
  RealtimeRenderer(std::vector<Instance*> instances, RenderSettings settings, std::function<void()> on_reported);
  void run(std::stop_token stop);
  void render_block(Lane& lane, uint64_t block);  // real-time
  void flush_stopped(Lane& lane, uint64_t block);  // real-time
  // The queued changes as the next call's input events, each recorded as delivered. // real-time
  void take_changes(Lane& lane, uint64_t block);
  // What the call delivered and the plugin reported, queued for the main thread. // real-time
  void publish_reported(Lane& lane, int64_t end_ns);

  RenderSettings settings_;
  std::function<void()> on_reported_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> late_blocks_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> start_failed_{false};
  std::atomic<bool> playing_{true};
  // with_processing_stopped's hand-over: asked by the main thread, stopped by the audio thread.
  std::atomic<bool> stop_asked_{false};
  std::atomic<bool> stopped_{false};
  std::jthread audio_;
};

}  // namespace brindlex::clap_test_host

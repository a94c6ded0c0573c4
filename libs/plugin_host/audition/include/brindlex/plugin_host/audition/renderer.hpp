#pragma once
// The private renderer: plays the private copy of the hosted synth at 48 kHz in blocks of 480
// frames (10 ms) on a thread of its own ("brindlex-private-audition-audio"), paced by a deadline
// and independent of the DAW's audio thread. Each block's MIDI comes from looping a captured
// phrase or from following the DAW block by block; the stereo result goes to the audition's
// outbound capture, silent while nobody listens.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/audition/ingress.hpp"
#include "brindlex/plugin_host/audition/phrase.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr std::uint32_t kRenderRate = 48'000;
inline constexpr std::uint32_t kRenderFrames = 480;
inline constexpr std::size_t kRenderEvents = 256;
inline constexpr std::size_t kMaxHeldNotes = 128;
inline constexpr std::uint64_t kRendererQueueCapacity = 512;
inline constexpr std::chrono::milliseconds kRenderPeriod{10};
inline constexpr std::uint64_t kKeepAliveLimitMs = 2'999;
inline constexpr std::chrono::milliseconds kDawStaleAfter{300};

inline constexpr char kTooManyHeldNotes[] = "Private audition supports at most 128 simultaneously held MIDI notes";
inline constexpr char kRenderDensity[] = "Private MIDI density exceeds 256 events per 10ms block";
inline constexpr char kPhraseTooShort[] = "Phrase too short to replay within the event bound";
inline constexpr char kDawDensity[] = "DAW MIDI block density exceeds private replay bound";
inline constexpr char kRendererPanicked[] = "Private renderer panicked";

enum class RendererFault : std::uint8_t { none = 0, midi_bound = 1, held_notes = 2, processing = 3 };
enum class RendererMode : std::uint8_t { stopped = 0, loop = 1, follow = 2 };

// Shared by the renderer thread, the controller and the HTTP server; outlives renderer restarts.
struct PrivateRendererState {
  explicit PrivateRendererState(std::shared_ptr<const base::MonotonicClock> audition_clock = base::steady_clock())
      : clock(std::move(audition_clock)), time_base(clock->now()) {}

  // The audition's clock: the renderer's pace, its keep-alive and the DAW following read it.
  const std::shared_ptr<const base::MonotonicClock> clock;
  const base::MonotonicInstant time_base;
  std::atomic<std::uint64_t> keep_alive_ms{0};  // since the time base
  std::atomic<std::uint64_t> rendered_frames{0};
  std::atomic<std::uint64_t> late_blocks{0};
  std::atomic<std::uint64_t> process_failures{0};
  std::atomic<std::uint64_t> midi_drops{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> listening{false};
  std::atomic<std::uint8_t> fault{0};

  // A listener is still there, as of `now`.
  void keep_alive() { keep_alive(clock->now()); }
  void keep_alive(base::MonotonicInstant now);
  [[nodiscard]] std::uint64_t keep_alive_age_ms(std::chrono::steady_clock::time_point now) const;
};

// One event of a render block: its frame offset (0..479) and the message.
struct RenderEvent {
  std::uint32_t offset = 0;
  std::uint8_t size = 3;
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
  friend bool operator==(const RenderEvent&, const RenderEvent&) = default;
};

// The block's events in fixed storage, and the notes held by what was sent so far.
class RenderMidi {
 public:
  // Appends one event and tracks the notes it holds or releases. Errors: a 129th held note, a full
  // list.
  [[nodiscard]] base::Result<void, const char*> push(const RenderEvent& event) noexcept;  // real-time
  // A note-off for every held note (channel by channel, note by note), then sustain off on all 16
  // channels, all at `offset`.
  [[nodiscard]] base::Result<void, const char*> release_all(std::uint32_t offset) noexcept;  // real-time
  void clear_events() noexcept { count_ = 0; }
  [[nodiscard]] std::span<const RenderEvent> events() const noexcept { return {events_.data(), count_}; }
  [[nodiscard]] std::size_t held_count() const noexcept { return held_count_; }

 private:
  [[nodiscard]] base::Result<void, const char*> append(const RenderEvent& event) noexcept;
  std::array<RenderEvent, kRenderEvents> events_{};
  std::size_t count_ = 0;
  std::array<std::array<bool, 128>, 16> held_{};
  std::size_t held_count_ = 0;
};

// A phrase made ready to loop at 48 kHz.
struct RenderPhrase {
  struct Event {
    std::uint64_t frame = 0;
    RenderEvent message;
  };
  struct TempoPoint {
    std::uint64_t frame = 0;
    double beat = 0.0;
    double bpm = 120.0;
  };
  std::uint64_t loop_frames = 1;
  std::vector<Event> events;
  std::vector<TempoPoint> tempos;  // never empty
  double length_beats = 0.0;
  std::uint16_t numerator = 4;
  std::uint16_t denominator = 4;
  std::uint64_t position = 0;
  std::size_t next_event = 0;
};

// The phrase's seconds of a beat position, through its tempo points.
[[nodiscard]] double phrase_seconds_at(const Phrase& phrase, double beat);
// A valid phrase in render form; the phrase's error ("Invalid or oversized MIDI phrase") otherwise.
[[nodiscard]] base::Result<RenderPhrase, PhraseError> render_phrase_from(const Phrase& phrase);
// Fills one block of 480 frames from the looping phrase: held notes are released at each wrap.
[[nodiscard]] base::Result<void, const char*> phrase_replay_fill(RenderPhrase& phrase, RenderMidi& midi) noexcept;  // real-time

// What the renderer owns while it runs and gives back when it stops: the private copy's audio
// side and the audition's capture writer.
struct RendererParts {
  std::unique_ptr<nested_clap::NestedAudioProcessor> source;
  std::optional<outbound::OutboundAudioWriter> capture;
};

// One block's work, apart from the thread and its pacing, so that it can be driven block by block.
class PrivateRenderCore {
 public:
  PrivateRenderCore(RendererParts parts, RendererMode mode, std::optional<RenderPhrase> phrase,
                    std::shared_ptr<PrivateRendererState> state, audio_engine::RealtimeConsumer<AuditionBlock> queue);

  // Renders and pushes one block as of `now`; false once the block was rendered with stop set.
  bool render_block(std::chrono::steady_clock::time_point now) noexcept;  // real-time

  [[nodiscard]] std::span<const RenderEvent> last_events() const noexcept { return midi_.events(); }
  [[nodiscard]] std::span<const float> last_left() const noexcept { return left_; }
  [[nodiscard]] std::span<const float> last_right() const noexcept { return right_; }
  [[nodiscard]] const BlockTransport& last_transport() const noexcept { return transport_; }
  [[nodiscard]] RendererParts take_parts() { return std::move(parts_); }
  void hand_over(RendererParts parts) { parts_ = std::move(parts); }

 private:
  struct Follow {
    AuditionBlock block{};
    double consumed = 0.0;
    bool need_block = true;
    std::optional<double> expected_beat;
    bool previous_playing = false;
    std::chrono::steady_clock::time_point last_arrival{};
    bool stale_released = false;
    BlockTransport published{};
  };
  void reset_follow(std::chrono::steady_clock::time_point now) noexcept;
  [[nodiscard]] base::Result<void, const char*> follow_fill(std::chrono::steady_clock::time_point now) noexcept;
  void phrase_transport() noexcept;
  void follow_transport(bool active, std::chrono::steady_clock::time_point now) noexcept;

  RendererParts parts_;
  RendererMode mode_;
  std::optional<RenderPhrase> phrase_;
  std::shared_ptr<PrivateRendererState> state_;
  audio_engine::RealtimeConsumer<AuditionBlock> queue_;
  RenderMidi midi_;
  std::array<BlockMidiEvent, kRenderEvents> nested_events_{};
  Follow follow_;
  BlockTransport transport_{};
  std::array<float, kRenderFrames> left_{};
  std::array<float, kRenderFrames> right_{};
  bool previous_active_ = false;
  bool faulted_ = false;
};

// The renderer thread's loop: a block, then sleep until the next 10 ms deadline; a block that
// ends at or after its deadline is late, and one more than 40 ms late moves the deadline to now.
// `observe`, when given, is told when each block began (for measuring the pacing).
void private_renderer_pace(PrivateRenderCore& core, PrivateRendererState& state,
                           void (*observe)(void* context, std::chrono::steady_clock::time_point began) = nullptr,
                           void* context = nullptr) noexcept;

struct RendererStopError;

class PrivateRenderer {
 public:
  PrivateRenderer(PrivateRenderer&& other) noexcept
      : state_(std::move(other.state_)),
        mailbox_(std::move(other.mailbox_)),
        queue_(std::exchange(other.queue_, std::nullopt)),
        thread_(std::exchange(other.thread_, std::nullopt)) {}
  PrivateRenderer& operator=(PrivateRenderer&&) noexcept = delete;
  // Not stopped: stop, wait and let go of what the thread gives back.
  ~PrivateRenderer();

  // The controller's end of the renderer queue (512 DAW blocks).
  [[nodiscard]] audio_engine::RealtimeProducer<AuditionBlock>& queue() { return *queue_; }

 private:
  friend struct RendererStarter;
  friend base::Result<RendererParts, RendererStopError> private_renderer_stop(PrivateRenderer renderer);
  struct Mailbox {
    std::mutex lock;
    std::optional<RendererParts> parts;
    bool panicked = false;
  };
  PrivateRenderer() = default;
  std::shared_ptr<PrivateRendererState> state_;
  std::shared_ptr<Mailbox> mailbox_;
  std::optional<audio_engine::RealtimeProducer<AuditionBlock>> queue_;
  std::optional<std::jthread> thread_;
};

// Why the renderer did not start; the parts come back unharmed either way.
struct RendererStartError {
  enum class Kind : std::uint8_t {
    invalid_phrase,  // the phrase to replay breaks a phrase rule
    queue,           // the renderer queue could not be made: its text in `detail`
    thread,          // the thread could not start: the system's text in `detail`
  };
  Kind kind = Kind::thread;
  std::string detail;
  RendererParts parts;

  [[nodiscard]] std::string text() const { return kind == Kind::invalid_phrase ? std::string(kInvalidPhrase) : detail; }
};

// Checks and converts the phrase, makes the renderer queue, clears the state's stop flag and
// fault and starts the thread, which takes the parts from a one-slot mailbox.
[[nodiscard]] base::Result<PrivateRenderer, RendererStartError> private_renderer_start(
    RendererParts parts, RendererMode mode, std::optional<Phrase> phrase, std::shared_ptr<PrivateRendererState> state);
// Why the parts did not come back: the thread ended by a fault, or kept them. The processor and the
// writer are lost with it.
struct RendererStopError {
  enum class Kind : std::uint8_t { panicked };
  Kind kind = Kind::panicked;
  [[nodiscard]] std::string text() const { return kRendererPanicked; }
};

// Sets stop, waits for the thread's last block and takes the parts back.
[[nodiscard]] base::Result<RendererParts, RendererStopError> private_renderer_stop(PrivateRenderer renderer);

}  // namespace brindlex::plugin_host::audition

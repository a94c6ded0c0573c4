#pragma once
// What the main-thread service asks of a nested instance's editor mirror session: the work the
// mirror's viewers queued, whether anybody wants frames, and where captured frames and capture
// failures go. The session itself belongs to the editor mirror.

#include <cstdint>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::editor {

struct MirrorPendingWork {
  bool new_generation = false;   // a new viewer session began since the last take
  bool frame_requested = false;  // a viewer waits for a frame
};

enum class MirrorCaptureWanted : std::uint8_t { wanted, not_wanted, busy };

// Why the session took no frame, and the session's text for it.
struct MirrorPublishRefusal {
  enum class Kind : std::uint8_t {
    refused,      // the frame itself was refused (its size): no retry helps
    over_budget,  // the capture ran over its budget: the next retry may fit
  };
  Kind kind = Kind::refused;
  std::string detail;

  [[nodiscard]] const std::string& text() const { return detail; }
  friend bool operator==(const MirrorPublishRefusal&, const MirrorPublishRefusal&) = default;
};

class NestedMirrorSession {
 public:
  virtual ~NestedMirrorSession() = default;
  [[nodiscard]] virtual MirrorPendingWork mirror_take_pending_work() = 0;
  // Never waits: busy while the session's shared state is held elsewhere.
  [[nodiscard]] virtual MirrorCaptureWanted mirror_capture_wanted() = 0;
  // Width 1..1600 and height 1..1200, one 32-bit pixel each.
  [[nodiscard]] virtual base::Result<void, MirrorPublishRefusal> mirror_publish_frame(
      std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> pixels) = 0;
  // Releases input, drops the frame and marks capture failed with `message`.
  virtual void mirror_capture_failed(std::string message) = 0;
  // At most two retries, each a second after the previous: true when one is granted now.
  [[nodiscard]] virtual bool mirror_capture_retry_take() = 0;
};

}  // namespace brindlex::plugin_host::editor

// Arbitrary bytes as a control-channel line and as a relay message to the publisher: no input may
// crash a reader, the gatherer or a busy-reply lookup, and each reading keeps its rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/json/codec.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/remote_relay/local.hpp"
#include "brindlex/remote_relay/to_publisher.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::remote_relay;

void control_line(std::string_view text) {
  auto line = local_line_decode(text);
  if (line) {
    const bool long_variant = std::holds_alternative<local::Start>(*line) || std::holds_alternative<local::Catalogue>(*line);
    if (text.size() > kMaxShortLocalLineBytes && !long_variant) std::abort();
    // What was read is read again from its canonical text as the same message.
    auto again = local_line_decode(json::to_json(*line, json::kRelayRules));
    if (!again || !(*again == *line)) std::abort();
  }
  // Fed in two pieces, the gatherer gives back exactly the complete lines.
  LocalLineGatherer gatherer;
  gatherer.feed(text.substr(0, text.size() / 2));
  gatherer.feed(text.substr(text.size() / 2));
  std::size_t given = 0;
  while (true) {
    auto next = gatherer.next_line();
    if (!next || !next->has_value()) break;
    if ((*next)->back() != '\n' || text.substr(given, (*next)->size()) != **next) std::abort();
    given += (*next)->size();
  }
}

void relay_message(std::string_view text) {
  auto strict = to_publisher_decode(MessageKind::text, text);
  auto lenient = to_publisher_decode(MessageKind::text, text, UnreadableGuestRequest::drop_peer);
  // The switch only ever turns a refusal into a dropped peer.
  if (strict && (!lenient || !std::holds_alternative<ToPublisher>(*lenient))) std::abort();
  if (!strict && lenient && !std::holds_alternative<UnreadableRequest>(*lenient)) std::abort();
  if (strict) {
    if (const auto* request = std::get_if<to_publisher::Request>(&*strict)) (void)guest_busy_reply(request->request);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  control_line(text);
  relay_message(text);
  return 0;
}

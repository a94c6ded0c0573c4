// Stands in for the publisher until it exists, so that the outside parties' fixtures can be driven:
//   relay_codec_peer control      control-channel lines on standard input; first writes one
//                                 "midi_bank" and one "midi_pattern" line for the controller to answer
//   relay_codec_peer relay <url>  connects to the relay and answers each text message
// Each message read comes back as the record writing of what was read, or as "refused" (and the
// peer goes on, where the publisher would end the channel, so one run covers many cases). A binary
// message comes back unchanged.

#include <iostream>
#include <string>
#include <string_view>

#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/controller_line.hpp"
#include "brindlex/remote_relay/local.hpp"
#include "brindlex/remote_relay/to_publisher.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::remote_relay;

base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text, base::UuidForms::all); }

int control() {
  const auto peer = uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const auto runtime = uuid("a8098c1a-f86e-11da-bd1a-00112444be1e");
  const auto request = uuid("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  std::cout << controller_line_text(midi_bank_line(peer, runtime, 1700000000500, bank_command::Transport{request}));
  const plugin_bridge::MidiPattern pattern{std::string(plugin_bridge::kMidiPatternSchemaV2), 120, 16,
                                           {plugin_bridge::PatternNote{60, 0.0, 1.0, 100, 1}}, {}, std::nullopt};
  std::cout << controller_line_text(
      midi_pattern_line(peer, runtime, 1700000000500, MidiCommand{request, 7, MidiPlaybackAction::play, pattern, {}}));
  std::cout.flush();
  // Line by line as the standard stream gives them, each fed with its line feed to the gatherer,
  // which holds the cap as the publisher's reader does.
  LocalLineGatherer gatherer;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (std::cin.eof()) break;  // a last line without its line feed is never read
    gatherer.feed(text);
    gatherer.feed("\n");
    auto line = gatherer.next_line();
    if (!line || !line->has_value()) {
      std::cout << "refused" << std::endl;
      return 0;  // a line past the cap: nothing after it is read
    }
    auto message = local_line_decode(**line);
    std::cout << (message ? json::to_json(*message, json::kRelayRules) : std::string("refused")) << std::endl;
  }
  return 0;
}

int relay(std::string_view url) {
  auto connection = net::connect_websocket(url, net::ConnectOptions{}, net::CodecSettings{});
  if (!connection) {
    std::cerr << "relay_codec_peer: " << connection.error().text() << "\n";
    return 1;
  }
  while (true) {
    auto event = connection->read();
    if (!event) {
      if (event.error().is_timeout()) continue;
      return 0;  // the relay closed the connection
    }
    if (event->kind == net::WebSocketEvent::Kind::text) {
      auto message = to_publisher_decode(MessageKind::text, event->text());
      const std::string answer = message ? json::to_json(*message, json::kRelayRules) : std::string("refused");
      if (!connection->send_text(answer)) return 1;
    } else if (event->kind == net::WebSocketEvent::Kind::binary) {
      if (!connection->send_binary({event->payload.data(), event->payload.size()})) return 1;
    } else if (event->kind == net::WebSocketEvent::Kind::close) {
      (void)connection->flush();  // the close is answered in the queue; the relay may be gone already
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "control") return control();
  if (mode == "relay" && argc > 2) return relay(argv[2]);
  std::cerr << "relay_codec_peer: usage: relay_codec_peer control | relay <url>\n";
  return 2;
}

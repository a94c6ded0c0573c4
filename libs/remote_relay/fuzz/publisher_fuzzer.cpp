// Arbitrary bytes as the relay's and media side's messages: a whole FromPublisher message, and a
// guest reply, native event or service grant nested in one. No input may crash a reader or a check,
// and whatever reads must be written as text that reads back and is written the same way again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/json/codec.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/native_event.hpp"
#include "brindlex/remote_relay/service_grant.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::remote_relay;

void publisher_message(std::string_view text) {
  auto message = from_publisher_decode(MessageKind::text, text);
  if (!message) return;
  auto written = from_publisher_encode(*message);
  // The canonical text may be longer than the input (a 32-digit UUID gains its hyphens) and so pass
  // the bound; only a text that is written must read back the same.
  if (!written) return;
  auto again = from_publisher_decode(MessageKind::text, *written);
  if (!again || from_publisher_encode(*again) != written) std::abort();
  (void)media_uplink_read_back(MessageKind::text, *written);
}

void nested_reply(std::string_view text) {
  auto reply = json::from_nested_json<GuestReply>(text, json::kRelayRules);
  if (!reply) return;
  std::string out;
  if (!guest_reply_encode(*reply, out)) std::abort();  // only JSON replies can be read
  auto again = json::from_nested_json<GuestReply>(out, json::kRelayRules);
  std::string out_again;
  if (!again || !guest_reply_encode(*again, out_again) || out_again != out) std::abort();
}

void event(std::string_view text) {
  auto read = native_event_decode(text);
  if (!read) return;
  (void)native_event_acceptable(*read);
  const std::string map = json::value_to_json(native_event_to_map(*read), json::kRelayRules);
  auto again = native_event_decode(map);
  if (!again || json::value_to_json(native_event_to_map(*again), json::kRelayRules) != map) std::abort();
}

void grant(std::string_view text) {
  auto read = service_grant_decode(text);
  if (!read) return;
  if (read->source.is_nil() || read->instance.is_nil() || read->runtime.is_nil()) std::abort();
  const PublishedService published{read->session, read->source, read->instance, read->runtime};
  (void)service_grant_renewal_test(*read, *read, published);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  publisher_message(text);
  nested_reply(text);
  event(text);
  grant(text);
  return 0;
}

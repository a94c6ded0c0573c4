// The dispatcher's parameter arm, on a publisher connected to the npm "ws" relay, with a scripted local
// side and scripted native media (guest_arms_fixture.hpp). Requests are handed to the dispatcher as the
// poll hands them.
#include <gtest/gtest.h>

#include "guest_arms_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace guest_arms;

// Takes a subscription through its limits and back to none. The cases run in order on one
// publisher, so the state left by the last accepted one is checked after the loop.
TEST_F(GuestArms, SubscribeValues) {
  open();
  side_.held = make_catalogue();
  service(1, kRead);
  service(2, kRead, false);
  std::vector<base::Uuid> ids;
  // Parameters 1 to 129 are distinct and readable, so the list of 129 can be refused for its
  // length alone, while its first 128 pass.
  for (std::uint32_t number = 1; number <= 129; ++number) ids.push_back(parameter(number));
  const auto first = [&](std::size_t count) { return std::vector<base::Uuid>(ids.begin(), ids.begin() + count); };
  std::vector<base::Uuid> repeated = first(3);
  // The ids are now 1, 2, 3, 2.
  repeated.push_back(parameter(2));
  std::vector<base::Uuid> unreadable = first(2);
  // Two readable ids don't save the list: the unreadable one refuses it as a whole.
  unreadable.push_back(parameter(130));
  struct Case {
    const char* name;
    std::uint32_t peer;
    guest_request::SubscribeValues request;
    const char* reply;
  };
  // The case with revision numbered(9) names ids that aren't in the catalogue at all and still
  // gets "ok", because ids are checked only against the current revision.
  for (const auto& c : std::vector<Case>{
           {"129 ids", 1, {revision(), ids}, "denied"},
           {"a repeated id", 1, {revision(), repeated}, "denied"},
           {"an unreadable id", 1, {revision(), unreadable}, "denied"},
           {"128 readable ids", 1, {revision(), first(128)}, "ok"},
           {"a stale revision, ids unchecked", 1, {numbered(9), {numbered(1), numbered(2)}}, "ok"},
           {"a peer without control", 2, {revision(), first(1)}, "denied"},
       }) {
    EXPECT_EQ(ask(c.peer, c.request), c.reply) << c.name;
  }
  EXPECT_EQ(publisher_->peers.at(numbered(1)).values->parameters, (std::vector<base::Uuid>{numbered(1), numbered(2)}))
      << "the last subscription replaced the first";
  // Control is needed for giving up a subscription as well as for taking one.
  EXPECT_EQ(ask(2, guest_request::UnsubscribeValues{}), "denied");
  EXPECT_EQ(ask(1, guest_request::UnsubscribeValues{}), "ok");
  // Unsubscribing removes the whole record, not just its ids.
  EXPECT_FALSE(publisher_->peers.at(numbered(1)).values);
  // A stale revision passes as long as there is a catalogue to compare it with; without one even
  // that is denied.
  side_.held.reset();
  EXPECT_EQ(ask(1, guest_request::SubscribeValues{numbered(9), first(1)}), "denied") << "no catalogue";
}

// The bound is on the union over the peers, not on their sum: an id that is already held costs
// nothing.
TEST_F(GuestArms, SubscriptionsTogetherHoldAtMost1024Ids) {
  open();
  side_.held = make_catalogue();
  // Eight members whose service lapses at once, each subscribed to 128 ids of its own. Their second
  // leaves time to join all eight on a loaded machine.
  for (std::uint32_t peer = 1; peer <= 8; ++peer) {
    // The short lifetime of 1000 ms is what the later step of 1100 ms runs past.
    service(peer, kRead, true, 1000);
    std::vector<base::Uuid> own;
    // Peer 1 takes 1000 to 1127, peer 8 takes 8000 to 8127: no overlap, so 8 * 128 = 1024 ids in
    // all. The stale revision lets ids outside the catalogue through.
    for (std::uint32_t index = 0; index < 128; ++index) own.push_back(numbered(peer * 1000 + index));
    ASSERT_EQ(ask(peer, guest_request::SubscribeValues{numbered(9), own}), "ok") << peer;
  }
  clock_->advance(1100ms);  // the members lapsed; their peers keep their subscriptions
  service(9, kRead);
  // 424242 lies outside those ranges and would be the 1,025th id.
  EXPECT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(424242)}}), "denied") << "1,025 ids";
  // 1000 is the first id of peer 1, so the union stays at 1024.
  EXPECT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(1000)}}), "ok") << "already in the union";
}

// Follows a guest from its first catalogue page to the values, with the revision as the thread: a
// request that names an old one learns the current one.
TEST_F(GuestArms, CatalogueAndValues) {
  open();
  service(1, kRead | kWrite);
  service(2, kRead);
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{std::nullopt, 0}), "source_unavailable") << "no catalogue";
  side_.held = make_catalogue();
  const auto first_page = reply(1, guest_request::SourceCatalogue{std::nullopt, 0});
  ASSERT_TRUE(std::holds_alternative<guest_reply::SourceCatalogue>(first_page));
  const auto& page = std::get<guest_reply::SourceCatalogue>(first_page).page;
  EXPECT_EQ(page.cursor, 0u);
  // A page holds 16 entries, so the next cursor after 0 is 16.
  EXPECT_EQ(page.next, 16u);
  EXPECT_EQ(page.revision, revision());
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{std::nullopt, 16}), "denied") << "only page 0 without a revision";
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{revision(), 16}), "source_catalogue");
  const auto changed = reply(1, guest_request::SourceCatalogue{numbered(9), 0});
  ASSERT_TRUE(std::holds_alternative<guest_reply::CatalogueChanged>(changed));
  // The reply carries the current revision.
  EXPECT_EQ(std::get<guest_reply::CatalogueChanged>(changed).revision, revision());

  // Page 0: parameter 3 has no fresh value and is left out.
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}, {parameter(2), state_of(parameter(2), 0.5)}};
  // Both states are stored as writable; peer 2 sees false because its grant lacks kWrite.
  for (const auto& [peer, writable] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}}) {
    side_.log.clear();
    const auto values = reply(peer, guest_request::SourceValues{revision(), 0});
    ASSERT_TRUE(std::holds_alternative<guest_reply::SourceValues>(values)) << kind_of(values);
    const auto& states = std::get<guest_reply::SourceValues>(values).values;
    // 16 ids are read and two have a fresh value, so two states come back, in the order of the
    // page.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].parameter(), parameter(1));
    EXPECT_EQ(states[1].value(), 0.5);
    EXPECT_EQ(states[0].writable(), writable) << peer;
    // One read for the whole page, not one for each id.
    EXPECT_EQ(side_.log, (std::vector<std::string>{"read 16"}));
  }
  EXPECT_EQ(ask(1, guest_request::SourceValues{numbered(9), 0}), "catalogue_changed");
  // The fresh values are still there, but a read that fails must not be answered from them.
  side_.silent = true;
  EXPECT_EQ(ask(1, guest_request::SourceValues{revision(), 0}), "source_unavailable") << "a silent controller";
  side_.silent = false;
  side_.available = false;
  EXPECT_EQ(ask(1, guest_request::SourceValues{revision(), 0}), "source_unavailable");
}

// Walks through the checks before a set: lease, value range, permission, runtime and rising
// sequence. The clock stands still, so the lease taken below doesn't lapse.
TEST_F(GuestArms, SetSourceParameter) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}, {parameter(129), state_of(parameter(129), 0.5, false)}};
  guest(1);
  EXPECT_EQ(ask(1, set_source(1, 0.5)), "denied") << "without the lease";
  EXPECT_EQ(side_.log, (std::vector<std::string>{"read 1"})) << "the lease is checked after the read";
  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  // From here on the log shows only what the refused cases would let through.
  side_.log.clear();
  struct Case {
    const char* name;
    guest_request::SetSourceParameter request;
    const char* reply;
  };
  // These are refused ahead of the read, as the empty log after the loop shows, unlike the missing
  // lease above.
  for (const auto& c : std::vector<Case>{
           {"1.0000001", set_source(2, 1.0000001), "denied"},
           {"a negative value", set_source(2, -0.25), "denied"},
           {"NaN", set_source(2, std::numeric_limits<double>::quiet_NaN()), "denied"},
           {"readable, not writable", set_source(2, 0.5, 129), "denied"},
           {"another runtime", {revision(), 2, numbered(3), parameter(1), 0.5}, "denied"},
       }) {
    EXPECT_EQ(ask(1, c.request), c.reply) << c.name;
  }
  EXPECT_TRUE(side_.log.empty()) << "nothing reached the controller";
  // 1.0 is the upper end and still allowed. The log shows the read that comes before the set.
  EXPECT_EQ(ask(1, set_source(5, 1.0)), "ok");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"read 1", "set 1 1.000000"}));
  EXPECT_EQ(ask(1, set_source(5, 0.5)), "denied") << "a sequence that does not rise";
  // Parameter 2 is writable in the catalogue, and the read succeeds, but the scripted side has no
  // value for it.
  EXPECT_EQ(ask(1, set_source(6, 0.5, 2)), "source_unavailable") << "no fresh value after the read";
  side_.silent = true;
  EXPECT_EQ(ask(1, set_source(7, 0.5)), "source_unavailable") << "a silent controller";
}

// A peer that has lost the lease to another member hears "control_busy", where without any holder
// it would hear "denied".
TEST_F(GuestArms, ChangesUnderAnotherMembersLease) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}};
  side_.published = state_of(parameter(1), 0.25);
  guest(1);
  guest(2);
  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  // Without this step the first guest would still hold the lease when the second asks for it.
  clock_->advance(2100ms);  // the lease lapses unused
  ASSERT_EQ(ask(2, guest_request::Acquire{}), "ok");
  EXPECT_EQ(ask(1, set_source(1, 0.5)), "input_unavailable control_busy");
  EXPECT_EQ(ask(1, guest_request::SetParameter{2, kIdentity.runtime, parameter(1), 0.5}),
            "input_unavailable control_busy");
  // The same change passes for the holder, so the refusals above come from the lease alone.
  EXPECT_EQ(ask(2, guest_request::SetParameter{1, kIdentity.runtime, parameter(1), 0.5}), "ok");
}

// Answered from the published state; no catalogue is held in this test.
TEST_F(GuestArms, PublishedParameter) {
  open();
  service(1, kRead | kWrite);
  service(2, kRead);
  EXPECT_EQ(ask(1, guest_request::ParameterState{}), "denied") << "not observed within 500 ms";
  side_.published = state_of(parameter(1), 0.75);
  // As with the source values, the stored state is writable and the peer's permission decides what
  // it is told.
  for (const auto& [peer, writable] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}}) {
    const auto answer = reply(peer, guest_request::ParameterState{});
    ASSERT_TRUE(std::holds_alternative<guest_reply::ParameterState>(answer));
    EXPECT_EQ(std::get<guest_reply::ParameterState>(answer).state.writable(), writable);
  }
  // Built by hand because state_of fills in the publication's runtime; the runtime is all that
  // differs from the state accepted above.
  side_.published = ParameterState::make(kIdentity.source, kIdentity.instance, numbered(3), parameter(1), "Gain", 0.75,
                                         true)
                        .value();
  EXPECT_EQ(ask(1, guest_request::ParameterState{}), "denied") << "another runtime";
}

}  // namespace
}  // namespace brindlex::remote_relay

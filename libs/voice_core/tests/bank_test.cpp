/*
 * Checks how the summary of a key is derived from its takes, and when a replaced bank may be
 * freed. The summary tests fill a bank's keys by hand, build the summaries and compare them with
 * expected records. The exchange test plays both sides on one thread: it publishes like the
 * control side, and acquires and acknowledges like the render. The order of those calls is what it
 * tests, since a retired bank may go only after a later publication has been acknowledged.
 */
#include <gtest/gtest.h>

#include "brindlex/voice_core/bank_exchange.hpp"
#include "brindlex/voice_core/voice_bank.hpp"
#include "test_banks.hpp"

namespace brindlex::voice_core {
namespace {

using testing::take_of;
using testing::tone;

// The parts of a take that the summary depends on. The defaults, no loop but recorded, let most
// rows leave the last two out.
struct TakeFields {
  float score;
  std::uint8_t layer;
  std::uint8_t enabled;
  std::uint8_t note;
  bool loop = false;
  bool recorded = true;
};

struct SummaryCase {
  const char* name;
  std::vector<TakeFields> takes;
  KeySummary expected;
};

TEST(KeySummaries, FollowTheTakesOfEachKey) {
  // Expected records follow the member order of KeySummary: key, source note, takes, layers, best
  // score, loop, recorded, low quality, enabled. In these rows a take on layer 0 makes the layer
  // count 1, otherwise the different layers are counted, so 1 and 3 give 2. A loop on a disabled
  // take does not count.
  const std::vector<SummaryCase> cases{
      {"all off: best over all takes, nothing enabled",
       {{0.7f, 0, 0, 60, true, true}, {0.9f, 0, 0, 61, true, true}},
       {64, 61, 2, 1, 0.9f, 0, 0, 0, 0}},
      {"equal best scores: the later take",
       {{0.8f, 0, 1, 60}, {0.8f, 0, 1, 62}, {0.5f, 0, 1, 63}},
       {64, 62, 3, 1, 0.8f, 0, 1, 0, 3}},
      {"disabled take with a higher score is not the best",
       {{0.6f, 0, 1, 60}, {0.95f, 0, 0, 61, true}},
       {64, 60, 2, 1, 0.6f, 0, 1, 0, 1}},
      {"layer 0 alone", {{0.7f, 0, 1, 60}}, {64, 60, 1, 1, 0.7f, 0, 1, 0, 1}},
      {"layer 2 alone", {{0.7f, 2, 1, 60}}, {64, 60, 1, 1, 0.7f, 0, 1, 0, 1}},
      {"layers 1 and 3", {{0.7f, 1, 1, 60}, {0.7f, 3, 1, 60}}, {64, 60, 2, 2, 0.7f, 0, 1, 0, 2}},
      {"layers 1, 2, 3", {{0.7f, 1, 1, 60}, {0.7f, 2, 1, 60}, {0.7f, 3, 1, 60}}, {64, 60, 3, 3, 0.7f, 0, 1, 0, 3}},
      {"layers 0, 1, 2", {{0.7f, 0, 1, 60}, {0.7f, 1, 1, 60}, {0.7f, 2, 1, 60}}, {64, 60, 3, 1, 0.7f, 0, 1, 0, 3}},
      {"0.58 is not low quality", {{0.58f, 0, 1, 60, true, false}}, {64, 60, 1, 1, 0.58f, 1, 0, 0, 1}},
      {"0.579 is low quality", {{0.579f, 0, 1, 60}}, {64, 60, 1, 1, 0.579f, 0, 1, 1, 1}},
  };
  for (const SummaryCase& c : cases) {
    VoiceBank bank = make_empty_bank(48000);
    for (const TakeFields& fields : c.takes) {
      KeySample take = take_of(tone(100, 440, 48000), fields.layer, fields.score, fields.note);
      take.enabled = fields.enabled;
      take.has_loop = fields.loop ? 1 : 0;
      take.recorded = fields.recorded ? 1 : 0;
      bank.keys[64].push_back(take);
    }
    build_key_summaries(bank);
    // Guards the access to the first summary below.
    ASSERT_EQ(bank.summaries.size(), 1u) << c.name;
    const KeySummary& s = bank.summaries[0];
    const KeySummary& e = c.expected;
    EXPECT_EQ(std::tuple(s.key, s.source_note, s.take_count, s.layer_count, s.best_score, s.has_loop, s.has_recorded,
                         s.low_quality, s.enabled_count),
              std::tuple(e.key, e.source_note, e.take_count, e.layer_count, e.best_score, e.has_loop, e.has_recorded,
                         e.low_quality, e.enabled_count))
        << c.name;
  }
}

TEST(KeySummaries, OnlyKeysWithTakesInAscendingOrder) {
  VoiceBank bank = make_empty_bank(48000);
  build_key_summaries(bank);
  EXPECT_TRUE(bank.summaries.empty());
  // Added out of order, so the ascending result cannot come from the order of insertion.
  for (std::size_t key : {90u, 24u, 60u}) bank.keys[key].push_back(take_of(tone(10, 440, 48000)));
  // Key 60 ends up with 301 takes, more than a one-byte count can hold. The counts must stop at
  // 255; wrapping would give 45.
  for (int i = 0; i < 300; ++i) bank.keys[60].push_back(take_of(tone(10, 440, 48000)));
  build_key_summaries(bank);
  ASSERT_EQ(bank.summaries.size(), 3u);
  EXPECT_EQ((std::vector<int>{bank.summaries[0].key, bank.summaries[1].key, bank.summaries[2].key}),
            (std::vector<int>{24, 60, 90}));
  EXPECT_EQ(bank.summaries[1].take_count, 255);
  EXPECT_EQ(bank.summaries[1].enabled_count, 255);
  static_assert(sizeof(KeySummary) == 12 && offsetof(KeySummary, best_score) == 4 && offsetof(KeySummary, has_loop) == 8 &&
                offsetof(KeySummary, enabled_count) == 11);
}

TEST(BankExchange, ARetiredBankLivesUntilTheRenderAcknowledgesALaterPublication) {
  auto first = std::make_shared<const VoiceBank>(make_empty_bank(48000, 0));
  std::weak_ptr<const VoiceBank> first_alive = first;
  // Moving the pointer in leaves the exchange as the only owner, so the weak pointer expires
  // exactly when the exchange lets the bank go.
  BankExchange exchange(std::move(first));
  // A lease does not keep its bank alive: the first bank expires at the end while this lease is
  // still in scope. Its bank pointer must not be followed after the reclaim.
  const BankExchange::Lease initial = exchange.acquire();
  EXPECT_EQ(initial.bank->generation, 0u);

  exchange.publish(std::make_shared<const VoiceBank>(make_empty_bank(48000, 1)));
  EXPECT_EQ(exchange.retired_count(), 1u);
  // The render still reports the old publication: nothing may go.
  exchange.acknowledge(initial.sequence);
  EXPECT_EQ(exchange.reclaim(), 0u);
  EXPECT_FALSE(first_alive.expired());

  const BankExchange::Lease next = exchange.acquire();
  EXPECT_EQ(next.bank->generation, 1u);
  EXPECT_GT(next.sequence, initial.sequence);
  // Acknowledging the newer sequence says that the render has moved on, which frees the one
  // retired bank and leaves generation 1 current.
  exchange.acknowledge(next.sequence);
  EXPECT_EQ(exchange.reclaim(), 1u);
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(exchange.current()->generation, 1u);
}

}  // namespace
}  // namespace brindlex::voice_core

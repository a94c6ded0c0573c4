// Authorising and committing one input, the steps every guest change of a parameter and every
// editor input pass: counted with the allocation probe (the goal is none) and timed beside a plain
// copy of the permit they return.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "brindlex/session_access/session.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/realtime_probe.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::session_access {
namespace {

void BM_AuthoriseAndCommit(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const SourceIdentity identity{*base::Uuid::random_v4(), *base::Uuid::random_v4(), *base::Uuid::random_v4()};
  const Instant start = *Instant::make(100, 0);
  auto opened = session_open_until_stopped(identity, start).value();
  auto& session = opened.session;
  // A full session: eight members and sixteen invitations to scan past.
  for (int index = 0; index < 7; ++index) {
    const auto viewer = session_create_invitation(session, opened.token, InvitationRole::viewer, false,
                                                  Duration::from_seconds(300), Duration::from_seconds(1800), start)
                            .value();
    (void)session_join(session, session.id(), viewer.token, start).value();
  }
  const auto controller = session_create_invitation(session, opened.token, InvitationRole::controller, false,
                                                    Duration::from_seconds(300), Duration::from_seconds(1800), start)
                              .value();
  const MemberRef member = session_join(session, session.id(), controller.token, start).value().ref;
  for (int index = 0; index < 16; ++index) {
    (void)session_create_invitation(session, opened.token, InvitationRole::viewer, false, Duration::from_seconds(300),
                                    Duration::from_seconds(1800), start)
        .value();
  }
  const OwnerLease lease = session_acquire_lease(session, member, start).value();

  std::uint64_t sequence = 0;
  std::size_t allocations = 0;
  InputPermit sample{member, lease, 1, Permission::mirror_input};
  test_support::compare(
      state,
      [&] {
        test_support::RealtimeProbe probe;
        ++sequence;
        auto permit = session_authorize_mirror_input(session, member, lease, sequence, start);
        if (!permit || !session_commit_input(session, *permit, start)) std::abort();
        allocations += probe.counts().allocations;
        benchmark::DoNotOptimize(permit);
      },
      [&] {
        InputPermit copy = sample;
        benchmark::DoNotOptimize(copy);
      },
      64);
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_AuthoriseAndCommit)->UseManualTime();

}  // namespace
}  // namespace brindlex::session_access

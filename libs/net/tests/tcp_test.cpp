/*
 * Exercises the TCP layer over real loopback sockets: numeric addresses, transfers, time-outs,
 * deadlines, stop signals and the sorting of failures into error kinds. Most socket tests start
 * from a connected pair, bring one end into a certain state and check what the other end reports.
 * Where a wait has to be fed or interrupted, one side runs on a second thread. Times are measured
 * on the real clock, so the limits are set wide apart to tell one cause of waking from another.
 */
#include "brindlex/net/tcp.hpp"

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;

// The span borrows the characters without copying them, so the text must outlive it. The string
// literals passed here live for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A listener on an ephemeral loopback port with one accepted connection and its client.
struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
  SocketAddress peer;

  // Port 0 lets the system pick a free port, which is read back for the client. One thread can
  // connect first and accept afterwards, because the kernel completes the handshake and queues the
  // connection for the listener.
  static Pair make() {
    auto listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
    auto client = TcpStream::connect(listener.local_address().value(), 1000ms).value();
    auto accepted = listener.accept().value();
    return Pair{std::move(listener), std::move(client), std::move(accepted.stream), accepted.peer};
  }
};

TEST(SocketAddress, ParsesAndRendersNumericAddresses) {
  const struct {
    const char* text;
    const char* rendered;  // nullptr: refused
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.4.5.6:1", "127.4.5.6:1", true},
      {"[::1]:80", "[::1]:80", true},
      {"10.0.0.1:0", "10.0.0.1:0", false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:-1", nullptr, false},
      {"::1:80", nullptr, false},
      {"[::1]80", nullptr, false},
      {"localhost:80", nullptr, false},
      {"127.0.0.1:80x", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto address = SocketAddress::parse(c.text);
    // A refused row has no address to look at, so the loop moves on before anything dereferences
    // it.
    if (c.rendered == nullptr) {
      ASSERT_FALSE(address) << c.text;
      EXPECT_EQ(address.error().kind, IoErrorKind::invalid_input);
      continue;
    }
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->to_string(), c.rendered);
    EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
  }
  // A host text is read whole: what follows a NUL is not silently dropped.
  using namespace std::string_view_literals;
  EXPECT_FALSE(SocketAddress::from_host("127.0.0.1\0junk"sv, 80).has_value());
  EXPECT_FALSE(SocketAddress::parse("127.0.0.1\0junk:80"sv).has_value());
}

TEST(Tcp, ExchangesBytesAndReportsAnOrderlyEnd) {
  auto pair = Pair::make();
  EXPECT_TRUE(pair.peer.is_loopback());
  // The peer that accept reports is the client's own end, including the port the system gave it.
  EXPECT_EQ(pair.peer, pair.client.local_address().value());
  ASSERT_TRUE(pair.client.write_all(bytes_of("hello")));
  std::uint8_t buffer[16];
  ASSERT_EQ(pair.server.peek(buffer).value(), 5u);  // peeking leaves the bytes in place
  ASSERT_EQ(pair.server.read(buffer).value(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
  // A scattering read fills its first buffer, then the second.
  ASSERT_TRUE(pair.client.write_all(bytes_of("scattered!")));
  std::uint8_t head[4];
  // Ten bytes are split by buffer size: four go to head and the remaining six to buffer.
  ASSERT_EQ(pair.server.read_two(head, buffer).value(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "scat");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "tered!");
  ASSERT_TRUE(pair.client.shutdown_write());
  // Only the client's sending side is closed; a count of zero, not an error, reports that.
  EXPECT_EQ(pair.server.read_two(head, buffer).value(), 0u);
}

TEST(Tcp, ADeadlineBoundsEveryWaitTogetherHoweverThePeerDripsItsBytes) {
  auto pair = Pair::make();
  // A byte arrives about every 40 ms, so this time-out alone would start afresh for each read and
  // not fire while the peer sends. Only the 150 ms deadline, which covers all reads together, can
  // stop the loop before the ten bytes are in.
  pair.server.set_read_timeout(1000ms);
  pair.server.set_deadline(std::chrono::steady_clock::now() + 150ms);
  // The task uses pair by reference. That holds because the future is declared after pair, and the
  // destructor of a future from std::async waits for its task before pair goes away.
  auto dripping = std::async(std::launch::async, [&pair] {
    for (int drop = 0; drop < 10; ++drop) {
      if (!pair.client.write_all(bytes_of("x"))) return;
      std::this_thread::sleep_for(40ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  std::uint8_t buffer[1];
  std::size_t received = 0;
  // Starts as a success of zero bytes so that the loop below can assign to it; after the loop it
  // holds the error that ended the reads.
  base::Result<std::size_t, NetError> read = 0;
  while ((read = pair.server.read(buffer))) received += *read;
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(read.error().kind, IoErrorKind::timed_out);
  // With drops near 0, 40, 80 and 120 ms, about four bytes arrive before the deadline. The checks
  // ask only for one to nine, so a slow machine does not fail them.
  EXPECT_GE(received, 1u);
  EXPECT_LT(received, 10u) << "the deadline ends the reads before the peer is done";
  EXPECT_LT(took, 900ms) << "no single read time-out was waited in full";
  // The deadline has already passed and would bound the next read too, so it is lifted first.
  // Waiting for the writer then makes sure that its later bytes were sent.
  pair.server.set_deadline(std::nullopt);
  dripping.wait();
  EXPECT_TRUE(pair.server.read(buffer).has_value()) << "without the deadline the remaining bytes are read";
}

TEST(Tcp, ReadTimesOutInBlockingModeAndWouldBlockWhenNonBlocking) {
  auto pair = Pair::make();
  std::uint8_t buffer[4];
  pair.server.set_read_timeout(30ms);
  EXPECT_EQ(pair.server.read(buffer).error().kind, IoErrorKind::timed_out);
  // The 30 ms time-out is still set, yet the non-blocking socket answers would_block instead of
  // timed_out. The listener shows the same two answers below, in the opposite order.
  ASSERT_TRUE(pair.server.set_nonblocking(true));
  EXPECT_EQ(pair.server.read(buffer).error().kind, IoErrorKind::would_block);
  ASSERT_TRUE(pair.listener.set_nonblocking(true));
  EXPECT_EQ(pair.listener.accept().error().kind, IoErrorKind::would_block);
  pair.listener.set_nonblocking(false).value();
  pair.listener.set_accept_timeout(20ms);
  EXPECT_EQ(pair.listener.accept().error().kind, IoErrorKind::timed_out);
  // A time-out loses nothing: bytes that arrive later are read whole.
  ASSERT_TRUE(pair.client.write_all(bytes_of("ab")));
  pair.server.set_nonblocking(false).value();
  EXPECT_EQ(pair.server.read(buffer).value(), 2u);
}

// In non-blocking mode too: nothing to read waits the time out; a peer's bytes, and its end, end
// the wait at once and stay to be read.
TEST(Tcp, WaitReadableWaitsForThePeerWhateverTheMode) {
  auto pair = Pair::make();
  ASSERT_TRUE(pair.server.set_nonblocking(true));
  const auto before = std::chrono::steady_clock::now();
  // False means that the time ran out, true that a read has something to report. The elapsed time
  // is checked as well, since a non-blocking socket could otherwise answer at once without
  // waiting.
  EXPECT_EQ(pair.server.wait_readable(30ms).value(), false);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  auto writer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    return pair.client.write_all(bytes_of("ab")).has_value();
  });
  // Ten seconds is only a ceiling; the writer sends after about 20 ms and that ends the wait.
  EXPECT_EQ(pair.server.wait_readable(10s).value(), true);
  ASSERT_TRUE(writer.get());
  std::uint8_t buffer[4];
  EXPECT_EQ(pair.server.read(buffer).value(), 2u);
  // The read above took both bytes, so a wait of zero finds nothing left.
  EXPECT_EQ(pair.server.wait_readable(0ms).value(), false);
  ASSERT_TRUE(pair.client.shutdown_write());
  EXPECT_EQ(pair.server.wait_readable(10s).value(), true);
  EXPECT_EQ(pair.server.read(buffer).value(), 0u) << "the end, not bytes";
}

TEST(Tcp, StopSignalEndsABlockedReadAndAcceptAtOnce) {
  auto pair = Pair::make();
  // One signal serves both the stream and the listener, so a single request_stop has to wake two
  // threads blocked in different calls.
  auto stop = StopSignal::make().value();
  pair.server.set_stop_signal(stop);  // no read time-out: only the stop ends the wait
  pair.listener.set_stop_signal(stop);
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buffer[4];
    return pair.server.read(buffer);
  });
  auto accepting = std::async(std::launch::async, [&] { return pair.listener.accept(); });
  // Gives both threads time to enter their waits. Were the stop requested earlier, the test could
  // pass without a blocked call ever being woken.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "read must block until stopped";
  stop->request_stop();
  // Waiting with a limit before get() turns a missed wake-up into a failed assertion at this
  // point.
  ASSERT_EQ(reading.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(accepting.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(reading.get().error().kind, IoErrorKind::stopped);
  EXPECT_EQ(accepting.get().error().kind, IoErrorKind::stopped);
  EXPECT_EQ(NetError::of(IoErrorKind::stopped, "read").text(), "read stopped");
  // The stop ends waits, not what can be done at once: a last goodbye still goes out.
  EXPECT_TRUE(pair.server.write_all(bytes_of("bye")));
  std::uint8_t buffer[8];
  EXPECT_EQ(pair.client.read(buffer).value(), 3u);
}

TEST(Tcp, SortsPeerFailuresIntoKinds) {
  // Refused: nothing listens on a port that was just released.
  const auto address = [] {
    // The listener is closed when the lambda returns. Only its address survives, so the connect
    // below reaches a port on which nobody listens.
    auto listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
    return listener.local_address().value();
  }();
  const auto refused = TcpStream::connect(address, 1000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::connection_refused);
  EXPECT_NE(refused.error().text().find("connect: Connection refused"), std::string::npos) << refused.error().text();

  // Reset: the peer closes with a zero linger time.
  auto pair = Pair::make();
  // A zero linger time makes close send a reset instead of the usual end of stream. Without it the
  // server's read would return 0 and there would be no error to sort.
  ASSERT_TRUE(pair.client.set_reset_on_close());
  { auto gone = std::move(pair.client); }
  std::uint8_t buffer[4];
  pair.server.set_read_timeout(1000ms);
  const auto reset = pair.server.read(buffer);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, IoErrorKind::connection_reset);
  EXPECT_TRUE(reset.error().is_peer_gone());

  // Writing to a closed peer fails without SIGPIPE ending the process.
  auto other = Pair::make();
  { auto gone = std::move(other.client); }
  // The first write after the peer has closed can still succeed, because the kernel only queues
  // the bytes and the peer's reset comes back later. Hence the repeated writes, up to a fixed
  // number.
  std::vector<std::uint8_t> block(65536, 0x55);
  other.server.set_write_timeout(1000ms);
  base::Result<void, NetError> written;
  for (int attempt = 0; attempt < 50 && written; ++attempt) written = other.server.write_all(block);
  ASSERT_FALSE(written);
  // Which kind appears depends on whether the write meets the pending reset or a connection
  // already marked as broken, so both are accepted.
  EXPECT_TRUE(written.error().kind == IoErrorKind::broken_pipe || written.error().kind == IoErrorKind::connection_reset)
      << written.error().text();
}

// Layered streams (TLS) report failures the socket never has; callers sort them by kind.
TEST(NetError, CarriesAStreamsOwnWordsAndSortsLayeredFailures) {
  // The text is the operation, a colon and the detail; with an empty operation the detail stands
  // alone. An unexpected end and a reset count as the peer being gone, while a write that accepted
  // no bytes does not. The number 104 is the Linux value of ECONNRESET.
  const struct {
    NetError error;
    const char* text;
    bool peer_gone;
  } cases[] = {
      {NetError::with_detail(IoErrorKind::invalid_data, "TLS handshake", "certificate verify failed"),
       "TLS handshake: certificate verify failed", false},
      {NetError::with_detail(IoErrorKind::other, "", "received plaintext buffer full"), "received plaintext buffer full",
       false},
      {NetError::of(IoErrorKind::unexpected_end, "read"), "read: stream ended unexpectedly", true},
      {NetError::of(IoErrorKind::write_zero, "write"), "write accepted no bytes", false},
      {NetError::from_errno("read", ECONNRESET), "read: Connection reset by peer (os error 104)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.is_peer_gone(), c.peer_gone) << c.text;
    EXPECT_FALSE(c.error.is_timeout()) << c.text;
  }
}

TEST(Tcp, ListenerRebindsAPortWithConnectionsInTimeWait) {
  std::uint16_t port = 0;
  {
    // The order of closing matters, because TIME_WAIT stays with the end that closes first. The
    // server end goes first, the client's read of 0 confirms that its end arrived, and the client
    // and listener close with the block.
    auto pair = Pair::make();
    port = pair.listener.local_address().value().port();
    std::uint8_t buffer[1];
    { auto closed_first = std::move(pair.server); }  // the server side enters TIME_WAIT
    EXPECT_EQ(pair.client.read(buffer).value(), 0u);
  }
  // The port still has a connection in TIME_WAIT, so this bind succeeds only if the listener
  // allows the address to be reused.
  EXPECT_TRUE(TcpListener::bind(SocketAddress::loopback_v4(port)));
}

TEST(Tcp, WriteTimesOutWhenThePeerDoesNotRead) {
  auto pair = Pair::make();
  pair.client.set_write_timeout(50ms);
  // Up to 64 blocks of 1 MiB are offered, which is meant to exceed what both socket buffers hold.
  // Once they are full, write_all has to wait and the 50 ms limit ends it.
  std::vector<std::uint8_t> block(1 << 20, 0xAA);
  base::Result<void, NetError> written;
  for (int attempt = 0; attempt < 64 && written; ++attempt) written = pair.client.write_all(block);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::timed_out);
}

TEST(Tcp, ConnectTimesOutOrStopsWhenTheListenerQueueIsFull) {
  // A listener that never accepts: once its queue is full, further handshakes get no answer.
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0), 0).value();
  const auto address = listener.local_address().value();
  // Holds the connected clients open while the queue fills, so that none of them closes in the
  // meantime.
  std::vector<TcpStream> queued;
  // Begins as a placeholder error, which the first pass of the loop replaces.
  base::Result<TcpStream, NetError> attempt = std::unexpected(NetError{});
  for (int i = 0; i < 16; ++i) {
    attempt = TcpStream::connect(address, 100ms);
    if (!attempt) break;
    queued.push_back(std::move(*attempt));
  }
  ASSERT_FALSE(attempt) << "the listener queue never filled";
  EXPECT_EQ(attempt.error().kind, IoErrorKind::timed_out) << attempt.error().text();

  auto stop = StopSignal::make().value();
  // Without a time-out, the stop signal is what has to end this connect, and the kind checked
  // below tells the two causes apart.
  auto connecting = std::async(std::launch::async, [&] { return TcpStream::connect(address, std::nullopt, stop); });
  std::this_thread::sleep_for(30ms);
  stop->request_stop();
  ASSERT_EQ(connecting.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(connecting.get().error().kind, IoErrorKind::stopped);
}

}  // namespace
}  // namespace brindlex::net

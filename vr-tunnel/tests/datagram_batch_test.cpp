// Batched sends and receives over connected UDP sockets on loopback: order, datagram boundaries
// through segmented sends and coalesced receives, and a refused datagram in the middle.
#include "userspace/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vr_tunnel::userspace {
namespace {

using Datagram = std::vector<std::uint8_t>;

// Datagram `index` of `size` bytes: its index in the first two bytes, then its index repeated.
Datagram numbered(std::size_t index, std::size_t size) {
  Datagram d(size, std::uint8_t(index));
  if (size >= 2) d[0] = std::uint8_t(index >> 8), d[1] = std::uint8_t(index);
  return d;
}

// Two UDP sockets on loopback, each connected to the other.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int* fd : {&a_, &b_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(*fd, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }
    connect(a_, b_);
    connect(b_, a_);
  }
  void TearDown() override {
    for (int fd : {a_, b_})
      if (fd >= 0) ::close(fd);
  }

  static void connect(int from, int to) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(to, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::connect(from, reinterpret_cast<sockaddr*>(&addr), len), 0);
  }

  // Everything that arrives on b within a short while, through the batch receiver.
  std::vector<Datagram> drain(BatchReceiver& rx) {
    std::vector<Datagram> got;
    for (;;) {
      pollfd p{b_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) return got;
      const long n = rx.receive(b_);
      if (n == -EAGAIN) continue;
      EXPECT_GT(n, 0) << "receive failed: " << -n;
      if (n <= 0) return got;
      for (std::size_t i = 0; i < std::size_t(n); ++i) got.emplace_back(rx[i].begin(), rx[i].end());
    }
  }

  int a_ = -1, b_ = -1;
};

TEST_F(Pair, RefusedDatagramIsDroppedAndTheOthersGoInOrder) {
  // Two equal ones (one segmented send), one too large for UDP, then an equal and a shorter.
  const std::vector<Datagram> sent = {numbered(0, 100), numbered(1, 100), numbered(2, 70000),
                                      numbered(3, 100), numbered(4, 60)};
  PacketList list;
  for (const auto& d : sent) list.push(d);
  BatchSender tx;
  EXPECT_EQ(tx.send(a_, list), 4u);
  BatchReceiver rx(8, 65536);
  EXPECT_EQ(drain(rx), (std::vector<Datagram>{sent[0], sent[1], sent[3], sent[4]}));
}

TEST_F(Pair, BoundariesAndOrderSurviveSegmentingAndCoalescing) {
  // Runs longer than one segmented send may carry, sizes that break runs, and more datagrams
  // than one call takes.
  std::vector<Datagram> sent;
  for (std::size_t i = 0; i < 70; ++i) sent.push_back(numbered(i, 1000));
  sent.push_back(numbered(70, 999));
  sent.push_back(numbered(71, 1000));
  sent.push_back(numbered(72, 1200));
  for (std::size_t i = 73; i < 140; ++i) sent.push_back(numbered(i, i % 3 == 0 ? 1 : 700));
  struct Case {
    bool coalescing;
    std::size_t messages;
  };
  for (const Case c : {Case{false, 1}, Case{false, 16}, Case{true, 1}, Case{true, 16}}) {
    SCOPED_TRACE(testing::Message() << "coalescing " << c.coalescing << ", " << c.messages
                                    << " messages a call");
    BatchReceiver rx(c.messages, 65536);
    if (c.coalescing) BatchReceiver::enable_coalescing(b_);
    // Halves, so that the receive buffer never overflows on a slow machine.
    for (std::size_t half = 0; half < 2; ++half) {
      PacketList list;
      const std::size_t from = half * 70, to = half ? sent.size() : 70;
      for (std::size_t i = from; i < to; ++i) list.push(sent[i]);
      BatchSender tx;
      EXPECT_EQ(tx.send(a_, list), to - from);
      EXPECT_EQ(drain(rx), std::vector<Datagram>(sent.begin() + from, sent.begin() + to));
    }
  }
}

TEST_F(Pair, ReceiveWithNothingWaitingSaysSo) {
  BatchReceiver rx(4, 2048);
  EXPECT_EQ(rx.receive(b_), -EAGAIN);
  EXPECT_EQ(rx.receive(-1), -EBADF);
}

}  // namespace
}  // namespace vr_tunnel::userspace

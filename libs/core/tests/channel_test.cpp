/*
 * Exercises the channel between threads: order per sender, what either side sees once the other is
 * gone, and deadlines. Queued values are expected to arrive before a disconnect is reported.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lirra/channel.h"

using namespace lirra;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  // The senders are moved into the threads so that they die with them; one kept here would leave
  // the recv() loop below waiting for ever.
  std::thread a([s = std::move(tx)] { for (int i = 0; i < 1000; ++i) s.send(i); });
  std::thread b([s = std::move(tx2)] { for (int i = 1000; i < 2000; ++i) s.send(i); });
  // Order is checked per sender, as the two streams may interleave. 999 is one below the second
  // sender's first value, so the same strict comparison fits it.
  int last_a = -1, last_b = 999, count = 0;
  while (auto v = rx.recv()) {
    if (*v < 1000) { EXPECT_GT(*v, last_a); last_a = *v; }
    else { EXPECT_GT(*v, last_b); last_b = *v; }
    ++count;
  }
  a.join();
  b.join();
  EXPECT_EQ(count, 2000);  // recv() ended: every sender is gone
}

TEST(Channel, DisconnectsBothWays) {
  auto [tx, rx] = make_channel<std::string>();
  {
    auto [tx2, rx2] = make_channel<std::string>();
    // tx now sends to the inner channel, whose receiver dies at the closing brace.
    tx = std::move(tx2);
  }  // that receiver is gone
  EXPECT_FALSE(tx.send("lost"));

  auto [tx3, rx3] = make_channel<std::string>();
  tx3.send("queued");
  { auto drop = std::move(tx3); }
  std::string out;
  EXPECT_EQ(rx3.recv_until(std::chrono::steady_clock::now() + 1s, out), RecvStatus::Ok);
  EXPECT_EQ(out, "queued");  // queued values still arrive after the senders left
  EXPECT_EQ(rx3.recv_until(std::chrono::steady_clock::now() + 1s, out), RecvStatus::Disconnected);
}

TEST(Channel, DeadlinePassesWhenNothingArrives) {
  auto [tx, rx] = make_channel<int>();
  int out = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 50ms, out), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // With the sender still alive, an empty queue reports Timeout and not Disconnected.
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Timeout);
  std::thread late([&] { std::this_thread::sleep_for(20ms); tx.send(5); });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, out), RecvStatus::Ok);
  EXPECT_EQ(out, 5);
  late.join();
}

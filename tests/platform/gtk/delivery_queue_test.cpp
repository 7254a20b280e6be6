#include "platform/gtk/delivery_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace keldane::platform::gtk {
namespace {

// Runs the default main context (the GTK thread's) until the condition holds.
template <class Condition>
bool iterate_until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DeliveryQueueTest, EachThreadsPushesArriveInOrderOnTheMainContextThread) {
  std::vector<Delivery> received;
  bool on_main_thread = true;
  const auto main_thread = std::this_thread::get_id();
  auto queue = DeliveryQueue::create([&](std::vector<Delivery> batch) {
    on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread;
    for (auto& d : batch) received.push_back(std::move(d));
  });

  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Like a command: messages on its channel, then its reply, all from one thread.
        const auto kind = i + 1 == kPerThread ? DeliveryKind::Resolve : DeliveryKind::ChannelMessage;
        queue->push({std::to_string(t), kind, static_cast<std::uint64_t>(i), "{}"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(iterate_until([&] { return received.size() == kThreads * kPerThread; }));

  EXPECT_TRUE(on_main_thread);
  std::vector<std::uint64_t> next(kThreads, 0);
  for (const auto& d : received) {
    const int t = std::stoi(d.page);
    EXPECT_EQ(d.id, next[t]) << "thread " << t;
    next[t] = d.id + 1;
  }
  // Each reply came after every message of its thread.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], static_cast<std::uint64_t>(kPerThread));
}

TEST(DeliveryQueueTest, NothingIsDeliveredAfterClose) {
  int delivered = 0;
  auto queue = DeliveryQueue::create([&](std::vector<Delivery> batch) {
    delivered += static_cast<int>(batch.size());
  });
  queue->push({"p", DeliveryKind::Resolve, 1, "1"});
  queue->close();  // the view is gone before the main loop came round
  queue->push({"p", DeliveryKind::Resolve, 2, "2"});
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(delivered, 0);
}

TEST(DeliveryQueueTest, AReplyFromAThreadThatOutlivesTheQueuesOwnerIsHarmless) {
  int delivered = 0;
  std::thread late;
  {
    auto queue = DeliveryQueue::create([&](std::vector<Delivery>) { ++delivered; });
    late = std::thread([queue] { queue->push({"p", DeliveryKind::Resolve, 1, "1"}); });
  }  // the owner dropped its reference; the pending source keeps the queue alive
  late.join();
  ASSERT_TRUE(iterate_until([&] { return delivered == 1; }));
}

}  // namespace
}  // namespace keldane::platform::gtk

#include "server/pkg/https/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qv::https::detail {
namespace {

using namespace std::chrono_literals;

WorkerPool::Task fn(std::function<void()> f) { return WorkerPool::FromFunction(std::move(f)); }

// Waits (bounded) for a condition that other threads bring about.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Submits `count` tasks that block until the returned promise is set, and waits until each of
// them runs on a worker of its own.
std::promise<void> Occupy(WorkerPool& pool, int count) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto running = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    pool.Submit(fn([running, gate] {
      ++*running;
      gate.wait();
    }));
  }
  EXPECT_TRUE(eventually([&] { return *running == count; }));
  return release;
}

TEST(WorkerPoolTest, BlockedTasksDoNotHoldBackLaterOnes) {
  auto pool = WorkerPool::Create({.parallel = 2, .stall = 2ms});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  // More blockers than `parallel`, each in a batch of its own and one batch of several, so that
  // both the direct wake-up and the stall monitor must supply workers.
  for (int i = 0; i < 3; ++i) {
    pool->Submit(fn([&, gate] {
      ++blocked;
      gate.wait();
    }));
  }
  std::vector<WorkerPool::Task> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back(fn([&, gate] {
      ++blocked;
      gate.wait();
    }));
  }
  std::promise<void> fast;
  batch.push_back(fn([&] { fast.set_value(); }));
  pool->Submit(batch);
  EXPECT_EQ(fast.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return blocked == 6; }));
  release.set_value();
  pool->Shutdown();
}

TEST(WorkerPoolTest, IdleWorkersTakeTheNextTask) {
  auto pool = WorkerPool::Create({.parallel = 2});
  // The core workers start with the pool, not in the first task's hand-over.
  EXPECT_EQ(pool->GetStats().started, 2u);
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    pool->Submit(fn([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(pool->GetStats().started, 2u);
  pool->Shutdown();
  EXPECT_EQ(pool->GetStats().threads, 0u);
}

TEST(WorkerPoolTest, WorkersBeyondTheCoreLeaveWhenIdle) {
  // Released together, the extra workers also run out of patience together.
  constexpr int kBlocked = 6;
  auto pool = WorkerPool::Create({.parallel = kBlocked, .core = 1, .idle_exit = 20ms});
  std::promise<void> release = Occupy(*pool, kBlocked);
  EXPECT_EQ(pool->GetStats().threads, std::size_t{kBlocked});
  release.set_value();
  EXPECT_TRUE(eventually([&] { return pool->GetStats().threads == 1; }));
  // The core worker stayed and still serves: no new one is started for the next task.
  const auto started = pool->GetStats().started;
  std::promise<void> done;
  pool->Submit(fn([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool->GetStats().started, started);
  EXPECT_EQ(pool->GetStats().threads, 1u);
  pool->Shutdown();
}

TEST(WorkerPoolTest, LightTrafficGoesToOneWorkerAndTheRestLeave) {
  // After a burst, one task at a time keeps waking the most recently idle worker, so the other
  // extra workers see no work and leave while the traffic goes on. Woken in turn, each would
  // find work well within its patience and all would stay.
  constexpr int kBlocked = 4;
  auto pool = WorkerPool::Create({.parallel = kBlocked, .core = 1, .idle_exit = 150ms});
  Occupy(*pool, kBlocked).set_value();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool->GetStats().threads > 1 && std::chrono::steady_clock::now() < deadline) {
    std::promise<void> done;
    pool->Submit(fn([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool->GetStats().threads, 1u);
  EXPECT_EQ(pool->GetStats().started, std::uint64_t{kBlocked});
  pool->Shutdown();
}

TEST(WorkerPoolTest, ThrowingTaskCostsNoWorker) {
  auto pool = WorkerPool::Create({.parallel = 1, .core = 1});
  pool->Submit(fn([] { throw std::runtime_error("boom"); }));
  std::promise<void> done;
  pool->Submit(fn([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool->GetStats().started, 1u);
  pool->Shutdown();
}

}  // namespace
}  // namespace qv::https::detail

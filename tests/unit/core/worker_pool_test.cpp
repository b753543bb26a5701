// The worker pool grows to its cap, queues beyond it and drains.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/worker_pool.hpp"

namespace velloran::core {
namespace {

TEST(WorkerPool, GrowsToItsCapThenQueues) {
  WorkerPool pool({.maxThreads = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::atomic<int> finished{0};
  auto task = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++finished;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(task));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 2; });
    EXPECT_EQ(pool.threads(), 2u) << "no thread beyond the cap";
    release = true;
    cv.notify_all();
  }
  std::promise<void> last;
  ASSERT_TRUE(pool.submit([&] { last.set_value(); }));
  last.get_future().wait();  // queued tasks run once a thread is free
  pool.drain();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit([] {})) << "a drained pool takes no more work";
}

// A pool that gives up on a task leaves its thread running; the program
// then ends without joining it (main ends the process at once), so the case
// runs in a child process that ends the same way.
TEST(WorkerPool, ShutdownGivesUpOnATaskThatDoesNotReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> never;
        std::shared_future<void> released = never.get_future().share();
        std::promise<void> started;
        int failed = 0;
        {
          WorkerPool pool({.maxThreads = 2});
          if (!pool.submit([&started, released] {
                started.set_value();
                released.wait();
              }))
            failed |= 1;
          started.get_future().wait();
          if (pool.shutdown(std::chrono::milliseconds(20))) failed |= 2;  // it must give up
          if (pool.submit([] {})) failed |= 4;  // a stopped pool takes no more work
        }  // the pool object goes; its running thread keeps what it needs
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WorkerPool, IdleThreadsEndAndAreJoined) {
  WorkerPool pool({.maxThreads = 4, .idleTimeout = std::chrono::milliseconds(1)});
  for (int round = 0; round < 3; ++round) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
    ran.get_future().wait();
    while (pool.threads() != 0) std::this_thread::yield();  // it ends once idle
  }
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velloran::core

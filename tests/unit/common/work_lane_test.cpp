#include "common/work_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/lane_call.hpp"

namespace quorlan_mcp::common {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that pass it until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    --inside;
  }
  bool wait_inside(int count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return inside >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

WorkLane::Job held_at(Gate& gate) { return {.run = [&gate] { gate.pass(); }}; }

// Polls a condition that the lane reaches by itself, for at most ten seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(WorkLaneTest, RunsAtMostTheBoundAtOnceQueuesTheRestAndRefusesBeyond) {
  Gate gate;
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  {
    WorkLane lane({.max_in_flight = 3, .max_queued = 5});
    auto counted = [&] {
      return WorkLane::Job{.run = [&] {
        const int running = ++now;
        for (int seen = peak.load(); running > seen && !peak.compare_exchange_weak(seen, running);) {}
        gate.pass();
        --now;
        ++done;
      }};
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(lane.try_submit(counted())) << i;
    ASSERT_TRUE(gate.wait_inside(3));
    EXPECT_EQ(lane.running(), 3u);
    EXPECT_EQ(lane.queued(), 5u);
    EXPECT_EQ(lane.threads(), 3u);
    EXPECT_FALSE(lane.try_submit(counted()));  // the queue is full
    gate.release();
    ASSERT_TRUE(eventually([&] { return done == 8; }));
    EXPECT_TRUE(lane.try_submit(counted()));  // room again
    ASSERT_TRUE(eventually([&] { return done == 9; }));
  }
  EXPECT_EQ(done, 9);
  EXPECT_EQ(peak, 3);
}

TEST(WorkLaneTest, QueuedJobsRunInSubmissionOrder) {
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  {
    WorkLane lane({.max_in_flight = 1, .max_queued = 10});
    ASSERT_TRUE(lane.try_submit(held_at(gate)));
    ASSERT_TRUE(gate.wait_inside(1));
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(lane.try_submit({.run = [&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }}));
    gate.release();
    ASSERT_TRUE(eventually([&] { return lane.running() + lane.queued() == 0; }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WorkLaneTest, AQueuedJobNobodyWantsIsDroppedWhenItsTurnComes) {
  Gate gate;
  std::atomic<bool> cancelled{false};
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  {
    WorkLane lane({.max_in_flight = 1, .max_queued = 4});
    ASSERT_TRUE(lane.try_submit(held_at(gate)));
    ASSERT_TRUE(gate.wait_inside(1));
    for (bool cancellable : {true, false})
      ASSERT_TRUE(lane.try_submit({.run = [&] { ++ran; },
                                   .wanted = [&, cancellable] { return !(cancellable && cancelled); },
                                   .dropped = [&] { ++dropped; }}));
    cancelled = true;  // after submission, before the turn
    gate.release();
    ASSERT_TRUE(eventually([&] { return ran + dropped == 2; }));
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 1);
}

// Set when the thread that touched it ends.
struct ThreadEnd {
  std::atomic<int>* ended = nullptr;
  ~ThreadEnd() {
    if (ended) ++*ended;
  }
};
thread_local ThreadEnd thread_end;

TEST(WorkLaneTest, DestructionDropsTheQueueLetsRunningJobsFinishAndJoinsEveryThread) {
  Gate gate;
  std::atomic<int> threads_ended{0};
  std::atomic<int> finished{0};
  std::atomic<int> dropped{0};
  std::future<void> destroyed;
  {
    auto lane = std::make_unique<WorkLane>(WorkLane::Options{.max_in_flight = 2, .max_queued = 4});
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(lane->try_submit({.run = [&] {
        thread_end.ended = &threads_ended;
        gate.pass();
        ++finished;
      }}));
    ASSERT_TRUE(gate.wait_inside(2));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(lane->try_submit({.run = [] { FAIL() << "a queued job ran after the lane ended"; },
                                    .dropped = [&] { ++dropped; }}));
    destroyed = std::async(std::launch::async, [&lane] { lane.reset(); });
    ASSERT_TRUE(eventually([&] { return dropped == 3; }));
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);  // still waiting for the running jobs
    EXPECT_EQ(finished, 0);
    gate.release();
    destroyed.get();
  }
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(threads_ended, 2);  // every thread had ended when the destructor returned
}

TEST(WorkLaneTest, IdleThreadsEndAndNewWorkStartsThemAgain) {
  WorkLane lane({.max_in_flight = 4, .max_queued = 4, .idle_time = 10ms});
  std::atomic<int> ran{0};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(lane.try_submit({.run = [&] { ++ran; }}));
    ASSERT_TRUE(eventually([&] { return ran == round + 1 && lane.threads() == 0; })) << round;
  }
}

// Lets go of the lane when the job that holds it is destroyed, and tells on which thread.
struct LastOwner {
  std::shared_ptr<WorkLane> lane;
  std::promise<std::thread::id>* released = nullptr;
  ~LastOwner() {
    lane.reset();
    if (released) released->set_value(std::this_thread::get_id());
  }
};

TEST(WorkLaneTest, ALaneWhoseLastOwnerIsAJobEndsOnItsOwnThread) {
  std::promise<std::thread::id> released;
  std::promise<void> go;
  auto lane = std::make_shared<WorkLane>();
  auto owner = std::make_shared<LastOwner>();
  owner->lane = lane;
  owner->released = &released;
  auto started = go.get_future().share();
  ASSERT_TRUE(lane->try_submit({.run = [owner = std::move(owner), started] { started.wait(); }}));
  lane.reset();  // the job is the last owner now
  go.set_value();
  auto on = released.get_future();
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);  // no thread waited for itself
  EXPECT_NE(on.get(), std::this_thread::get_id());
}

TEST(CallOnLaneTest, ResultRefusalAndException) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::jthread runner([&io] { io.run(); });
  Gate gate;
  WorkLane lane({.max_in_flight = 1, .max_queued = 0});

  auto answer = boost::asio::co_spawn(io, call_on_lane(lane, [] { return 42; }), boost::asio::use_future);
  EXPECT_EQ(answer.get(), std::optional<int>(42));

  // The caller may resume before the lane has counted the job done.
  ASSERT_TRUE(eventually([&] { return lane.running() == 0; }));
  auto thrown = boost::asio::co_spawn(
      io, call_on_lane(lane, []() -> int { throw std::runtime_error("boom"); }), boost::asio::use_future);
  EXPECT_THROW(thrown.get(), std::runtime_error);

  ASSERT_TRUE(eventually([&] { return lane.running() == 0; }));
  auto held = boost::asio::co_spawn(io, call_on_lane(lane, [&] {
                                      gate.pass();
                                      return 1;
                                    }),
                                    boost::asio::use_future);
  ASSERT_TRUE(gate.wait_inside(1));
  auto refused = boost::asio::co_spawn(io, call_on_lane(lane, [] { return 2; }), boost::asio::use_future);
  EXPECT_EQ(refused.get(), std::nullopt);
  gate.release();
  EXPECT_EQ(held.get(), std::optional<int>(1));
  work.reset();
}

}  // namespace
}  // namespace quorlan_mcp::common

/*
 * Checks that LoopSet hands out its executors in the order given, wrapping to the first after the
 * last, and that current() gives the executor of the loop running the calling thread and nothing
 * on a thread that runs none.
 */
#include "common/loop_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;

TEST(LoopSetTest, DealsLoopsInTurnAndKnowsTheOneOfTheCallingThread) {
  asio::io_context first(1);
  asio::io_context second(1);
  LoopSet loops({first.get_executor(), second.get_executor()});
  EXPECT_TRUE(loops.next() == asio::any_io_executor(first.get_executor()));
  EXPECT_TRUE(loops.next() == asio::any_io_executor(second.get_executor()));
  EXPECT_TRUE(loops.next() == asio::any_io_executor(first.get_executor()));

  EXPECT_FALSE(loops.current()) << "this thread runs no loop";
  auto on_second = asio::post(second, asio::use_future([&] { return loops.current(); }));
  second.run();
  EXPECT_TRUE(on_second.get() == asio::any_io_executor(second.get_executor()));
}

}  // namespace
}  // namespace quorlan_mcp::common

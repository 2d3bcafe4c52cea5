#include "common/heap_guard.hpp"

#include <malloc.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/memory_budget.hpp"

namespace quorlan_mcp::common {

namespace asio = boost::asio;

std::size_t allocator_heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The timer and what it samples; its handler keeps it alive until cancelled.
struct HeapGuard::Sampler : std::enable_shared_from_this<Sampler> {
  Sampler(asio::any_io_executor executor, std::shared_ptr<MemoryBudget> room, Probe read,
          std::chrono::milliseconds every)
      : timer(std::move(executor)), budget(std::move(room)), probe(std::move(read)), period(every) {}

  void sample() {
    if (stopped) return;
    try {
      budget->observe_heap(probe());
    } catch (...) {
      // A sample that could not be handled (memory short) leaves it to the next.
    }
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->sample();
    });
  }

  asio::steady_timer timer;
  std::shared_ptr<MemoryBudget> budget;
  Probe probe;
  std::chrono::milliseconds period;
  bool stopped = false;  // on the timer's executor
};

HeapGuard::HeapGuard(asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget, Probe probe,
                     std::chrono::milliseconds period)
    : sampler_(std::make_shared<Sampler>(executor, std::move(budget), std::move(probe), period)) {
  asio::dispatch(executor, [sampler = sampler_] { sampler->sample(); });
}

HeapGuard::~HeapGuard() {
  auto executor = sampler_->timer.get_executor();
  asio::dispatch(executor, [sampler = std::move(sampler_)] {
    sampler->stopped = true;
    sampler->timer.cancel();
  });
}

}  // namespace quorlan_mcp::common

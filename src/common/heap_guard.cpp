#include "common/heap_guard.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/memory_budget.hpp"

namespace quorlan_mcp::common {

namespace asio = boost::asio;

// The timer and what it samples; its handler keeps it alive until stopped. The mutex
// orders a sample against the guard's end, so none lands after the destructor.
struct HeapGuard::Sampler : std::enable_shared_from_this<Sampler> {
  Sampler(const asio::any_io_executor& executor, std::shared_ptr<MemoryBudget> room, Probe read,
          std::chrono::milliseconds every)
      : timer(asio::make_strand(executor)), budget(std::move(room)), probe(std::move(read)), period(every) {}

  void sample() {
    {
      const std::lock_guard lock(mutex);
      if (stopped) return;
      try {
        budget->observe_heap(probe());
        if (++samples % kSamplesPerRelease == 0) allocator_release_freed();
      } catch (...) {
        // A sample that could not be handled (memory short) leaves it to the next.
      }
    }
    try {
      timer.expires_after(period);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) self->sample();
      });
    } catch (...) {
      // No memory for the next wait: the heap is judged by its last figure.
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopped = true;
    }
    try {
      asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    } catch (...) {
      // No memory to post: the wait ends at its time and finds the guard stopped.
    }
  }

  asio::steady_timer timer;  // on a strand of the pool: the chain and the cancel take turns
  std::shared_ptr<MemoryBudget> budget;
  Probe probe;
  std::chrono::milliseconds period;
  std::mutex mutex;
  bool stopped = false;
  unsigned samples = 0;
};

HeapGuard::HeapGuard(asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget, Probe probe,
                     std::chrono::milliseconds period)
    : sampler_(std::make_shared<Sampler>(executor, std::move(budget), std::move(probe), period)) {
  asio::post(sampler_->timer.get_executor(), [sampler = sampler_] { sampler->sample(); });
}

// The pending wait is cancelled; the chain ends there.
HeapGuard::~HeapGuard() { sampler_->stop(); }

}  // namespace quorlan_mcp::common

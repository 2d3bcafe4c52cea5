// What one read of the allocator's figure costs at a large fragmented heap.
// QN_THREADS (4) threads each allocate their share of QN_HEAP_MIB * 4/3 (default
// 1536 * 4/3 MiB) in blocks of 64 to 2,048 bytes and free a random quarter of them,
// leaving QN_HEAP_MIB held among many free holes; then the figure is read QN_READS (20)
// times while one more thread allocates and frees small blocks, timing each read and
// that thread's slowest malloc/free pair.
//
//   bench-allocator-figure          the service's reader (jemalloc: epoch, stats.allocated)
//   bench-allocator-figure-glibc    glibc's mallinfo2(), as the service read it before
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if QN_BENCH_GLIBC
#include <malloc.h>
static std::size_t figure() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}
static const char* const kReader = "glibc mallinfo2()";
#else
#include "common/allocator.hpp"
static std::size_t figure() { return quorlan_mcp::common::allocator_heap_in_use(); }
static const char* const kReader = "jemalloc epoch + stats.allocated";
#endif

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::size_t setting(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// One thread's share: allocated, then a random quarter freed.
void fill(std::vector<void*>& kept, std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(64, 2048);
  std::vector<void*> all;
  for (std::size_t total = 0; total < bytes;) {
    const std::size_t n = size(random);
    void* p = std::malloc(n);
    std::memset(p, 1, n);
    all.push_back(p);
    total += n;
  }
  for (void* p : all) {
    if (random() % 4 == 0)
      std::free(p);
    else
      kept.push_back(p);
  }
}

}  // namespace

int main() {
  const std::size_t heap_mib = setting("QN_HEAP_MIB", 1536);
  const std::size_t reads = setting("QN_READS", 20);
  const std::size_t threads = setting("QN_THREADS", 4);
  std::vector<std::vector<void*>> kept(threads);
  {
    std::vector<std::jthread> fillers;
    const std::size_t share = heap_mib * 1024 * 1024 * 4 / 3 / threads;
    for (std::size_t t = 0; t < threads; ++t)
      fillers.emplace_back([&, t] { fill(kept[t], share, 7 + static_cast<unsigned>(t)); });
  }
  std::printf("%s, %zu threads, heap figure %.0f MiB\n", kReader, threads,
              static_cast<double>(figure()) / (1024 * 1024));

  std::atomic<bool> done = false;
  Clock::duration worst_malloc{};
  std::jthread allocating([&] {
    while (!done) {
      const auto start = Clock::now();
      void* p = std::malloc(256);
      std::free(p);
      worst_malloc = std::max(worst_malloc, Clock::now() - start);
    }
  });
  std::vector<double> times;
  for (std::size_t i = 0; i < reads; ++i) {
    const auto start = Clock::now();
    volatile std::size_t value = figure();
    (void)value;
    times.push_back(ms(Clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  allocating.join();
  std::sort(times.begin(), times.end());
  std::printf("one read: median %.3f ms, max %.3f ms (%zu reads); slowest malloc+free meanwhile %.3f ms\n",
              times[times.size() / 2], times.back(), times.size(), ms(worst_malloc));
  for (auto& share : kept)
    for (void* p : share) std::free(p);
}

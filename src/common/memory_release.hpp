#pragma once
// Hands freed heap memory back to the system after a large message. The allocator
// keeps what a large body and its parsed value used (in the arena of whichever thread
// held them) long after they are freed: large blocks are mapped apart, and a trim on
// the blocking pool, at most one queued at a time, returns the small ones' pages.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace quorlan_mcp::common {

// Serves blocks of kLargeBlock bytes and more straight from the system (each mapped on
// its own and unmapped when freed), so that a large message's buffers never stay in
// the heap. Once, at start.
void map_large_blocks_apart();

// Caps the allocator's heaps (arenas) at one per core and four more, so that the
// event loops keep heaps of their own while the blocking pool's threads share. Each
// arena takes 64 MiB of address space when a thread first uses it: one per thread of
// the service took over 2 GiB on 8 cores, which counts against an address-space limit
// as much as memory in use. Once, at start, before the threads.
void limit_heap_arenas();

class MemoryRelease : public std::enable_shared_from_this<MemoryRelease> {
 public:
  // Messages of at least this many bytes are followed by a trim.
  static constexpr std::size_t kLargeMessage = 1024 * 1024;
  static constexpr std::size_t kLargeBlock = 1024 * 1024;

  // Queues a trim on `blocking` when `bytes` is a large message and none is queued.
  void after_message(std::size_t bytes, const boost::asio::any_io_executor& blocking);

 private:
  std::atomic<bool> queued_{false};
};

}  // namespace quorlan_mcp::common

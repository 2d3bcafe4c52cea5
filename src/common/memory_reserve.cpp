#include "common/memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "common/log.hpp"
#include "common/os_error.hpp"

namespace quorlan_mcp::common::memory_reserve {
namespace {

constexpr const char* kTarget = "quorlan_mcp";

// Address space and commit charge held for the reserve, never touched: it costs no
// resident memory, and an address-space limit or strict overcommit counts it.
class Mapping {
 public:
  Mapping() = default;
  explicit Mapping(std::size_t bytes) {
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data != MAP_FAILED) {
      data_ = data;
      bytes_ = bytes;
    }
  }
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Mapping() { reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  void reset() noexcept {
    if (data_) ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
  }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// What the new-handler needs. Nothing allocates while the mutex is held: the handler
// takes it from inside operator new.
struct Reserve {
  std::mutex mutex;
  std::array<Mapping, kSlices> slices;
  std::atomic<std::size_t> held{0};
  std::atomic<bool> installed{false};
  std::atomic<bool> shedding{false};
};

Reserve& reserve() {
  static Reserve state;
  return state;
}

// Takes every slice missing; the count held after. Under the mutex.
std::size_t refill(Reserve& state) {
  std::size_t held = 0;
  for (auto& slice : state.slices) {
    if (!slice) slice = Mapping(kSliceBytes);
    if (slice) ++held;
  }
  state.held.store(held, std::memory_order_release);
  return held;
}

// The new-handler: one slice back to the system, and operator new tries again. The
// last kKeptForUnwinding slices go only to a thread on its way out of a failure:
// unwinding an exception, or in a handler (a container's clean-up before it rethrows),
// whose destructors may allocate. With none for it, the allocation fails.
void give_back() {
  const bool unwinding = std::uncaught_exceptions() > 0 || std::current_exception() != nullptr;
  Reserve& state = reserve();
  {
    std::lock_guard lock(state.mutex);
    const std::size_t held = state.held.load(std::memory_order_acquire);
    if (held > kKeptForUnwinding || (unwinding && held > 0)) {
      for (auto& slice : state.slices) {
        if (slice) {
          slice.reset();
          state.held.fetch_sub(1, std::memory_order_acq_rel);
          return;
        }
      }
    }
  }
  throw std::bad_alloc();
}

}  // namespace

Status install() {
  Reserve& state = reserve();
  {
    std::lock_guard lock(state.mutex);
    if (refill(state) < kSlices) {
      const int error = errno;
      return fail("cannot reserve memory for emergencies: " + os_error_text(error));
    }
  }
  std::set_new_handler(give_back);
  state.installed.store(true, std::memory_order_release);
  return Status{};
}

bool ready() {
  Reserve& state = reserve();
  if (!state.installed.load(std::memory_order_acquire)) return true;
  if (state.held.load(std::memory_order_acquire) == kSlices && !state.shedding.load(std::memory_order_acquire))
    return true;
  bool whole = false;
  bool changed = false;
  {
    std::lock_guard lock(state.mutex);
    whole = refill(state) == kSlices;
    changed = state.shedding.exchange(!whole, std::memory_order_acq_rel) == whole;
  }
  if (changed) {
    try {
      if (whole)
        QN_INFO(kTarget, "memory is back; new work is accepted again");
      else
        QN_WARN(kTarget, "memory ran short; new work is refused until memory is back");
    } catch (...) {  // no memory for the line
    }
  }
  return whole;
}

std::size_t held() { return reserve().held.load(std::memory_order_acquire); }

}  // namespace quorlan_mcp::common::memory_reserve

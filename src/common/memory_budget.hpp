#pragma once
// One byte budget for the payloads the process holds at once: request bodies, the
// payloads tools work on, tracker answers, and answers until they are written. Safe to
// share between threads and event loops; waiting holds no thread (the caller is a
// suspended coroutine, resumed on its own executor), and a wait whose cancellation
// slot fires ends at once, with nothing.
//
//   auto room = co_await budget.reserve(owner, bytes);  // waits in turn, or nothing
//   if (!room) co_return busy();
//   work(bytes);                                        // the room goes back with `room`
//
// The model, in five parts:
//
// 1. Count, and trust the heap over the count. Every byte held is counted until it is
//    freed: a body from before it is read, a tool's payloads, a tracker answer as it
//    comes (one of 256 KiB or more then keeps five times its size for the call's
//    answer), an answer until its text is freed. Small answers are left to the heap.
//    The room free is the capacity less the larger of what is counted and what
//    the allocator really holds (observe_heap(), fed by a HeapGuard), so a path that
//    forgot to count still uses up room. Once the heap passes its mark (seven eighths
//    of the capacity), no room is handed out and the slowest, heaviest client-paced
//    room is reclaimed until the heap is back under it.
// 2. Ask once. A request asks for all it needs in one step and holds nothing while it
//    waits; a waiter granted gets all it asked for at once. So no two requests each
//    hold part of what the other waits for.
// 3. Turns. Room is taken at once when it fits and its owner has nobody waiting;
//    otherwise the caller waits in its owner's line (a growing reservation first),
//    owners served in turn. A waiter that does not fit holds up nobody of another
//    owner. It waits up to its limit while room comes back, reclaimed room is on its
//    way back, or its own owner's room is at work; it is refused after its patience
//    only when none of these holds: the room it needs is held by others and nothing
//    moves.
// 4. Fair shares. An owner's share is the capacity divided among the owners holding
//    or waiting for room. Only a waiter whose owner holds less than its share reclaims,
//    only from owners above theirs, the one furthest above first, within it room
//    that takes nothing in (promised bytes that stopped coming, or room waiting to
//    grow, whose wait is then refused) first, then the slowest. Room is reclaimed
//    only when the client paces it (watch()): its connection ends. A transfer moving
//    at the floor rate (256 KiB/s over its recent window) or faster is never
//    reclaimed, whatever its size. Each reclaim is logged at warn.
// 5. Bodies. Bodies being read start only while bodies hold less than a quarter of
//    the capacity, those of callers without an account a sixteenth, so that they
//    leave room for the work they feed; within that quarter the shares are the
//    quarter's. When every body being read waits to grow, one of them may pass the
//    quarter, so bodies never all wait on each other.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.hpp"

namespace quorlan_mcp::common {

// How client-paced room is judged: its rate over the last `window`; a body whose
// promised bytes have not come for `stall` (and room watched for less than `stall`
// is not judged yet); `floor` bytes a second or more is a useful rate.
struct BudgetPace {
  std::chrono::milliseconds window{4000};
  std::chrono::milliseconds stall{1000};
  std::size_t floor = 256 * 1024;
};

class MemoryBudget {
  struct Core;
  struct Owner;
  struct Watch;

 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{512} * 1024 * 1024;
  // Payloads past this size are worked on off the event loops.
  static constexpr std::size_t kLargePayloadBytes = 1024 * 1024;
  // How long a caller waits while nothing moves for it.
  static constexpr std::chrono::milliseconds kDefaultPatience{2000};
  // How long it waits in any case.
  static constexpr std::chrono::milliseconds kDefaultLimit{60000};
  using Pace = BudgetPace;

  enum class Kind {
    Body,  // a request body being read: a quarter of the budget at most, together
    Work,  // everything else
  };

  // Room held in the budget for one owner; given back (to the callers waiting, if any)
  // when it goes. An empty reservation made by hold() knows its owner and may grow.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::size_t bytes() const { return bytes_; }
    // Gives back all but `bytes` at once (no-op when it holds no more).
    void shrink_to(std::size_t bytes);
    // Takes `bytes` more at once when they fit; never waits. False otherwise (and for
    // an empty reservation not made by hold()).
    bool try_grow(std::size_t bytes);
    // Takes over the room of `other`, of the same budget; counted for this
    // reservation's owner and kind from then on.
    void absorb(Reservation&& other);
    // A body read whole: its room counts as work from now on, and is no longer paced by
    // a client.
    void body_read();
    // The room is paced by a client: `reclaim` ends its holder (from any thread, once)
    // when the budget needs it back; moved() reports the bytes that moved (for a body,
    // the bytes that came into the room it holds).
    void watch(std::function<void()> reclaim);
    void moved(std::size_t bytes);

   private:
    friend class MemoryBudget;
    friend struct Core;
    Reservation(std::shared_ptr<Core> core, Owner* owner, std::size_t bytes, Kind kind);
    void release();
    std::shared_ptr<Core> core_;
    Owner* owner_ = nullptr;  // lives in the core while a reservation or waiter names it
    std::size_t bytes_ = 0;
    Kind kind_ = Kind::Work;
    std::shared_ptr<Watch> watch_;
  };

  explicit MemoryBudget(std::size_t bytes = kDefaultBytes, Pace pace = {});
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Room for `bytes` for `owner` (empty: a caller without an account), at once when it
  // fits, else in turn. Nothing when it cannot come in time, when the caller's
  // cancellation slot fired, and at once when it can never fit.
  Task<std::optional<Reservation>> reserve(std::string owner, std::size_t bytes, Kind kind = Kind::Work,
                                           std::chrono::milliseconds patience = kDefaultPatience,
                                           std::chrono::milliseconds limit = kDefaultLimit);
  // The same for the callers without an account (they share one owner).
  Task<std::optional<Reservation>> reserve(std::size_t bytes, Kind kind = Kind::Work,
                                           std::chrono::milliseconds patience = kDefaultPatience);
  // `bytes` more for `room` (made by hold() or reserve()), waiting as reserve() does,
  // ahead of its owner's new callers.
  Task<bool> grow(Reservation& room, std::size_t bytes, std::chrono::milliseconds patience = kDefaultPatience,
                  std::chrono::milliseconds limit = kDefaultLimit);
  // Room for `bytes` now, or nothing; never waits.
  std::optional<Reservation> try_reserve(std::string_view owner, std::size_t bytes, Kind kind = Kind::Work);
  std::optional<Reservation> try_reserve(std::size_t bytes, Kind kind = Kind::Work);
  // An empty reservation of `owner`, to grow as bytes come.
  Reservation hold(std::string_view owner, Kind kind = Kind::Work);

  // What the allocator holds now (0: unknown, and the heap is not judged). Past the
  // mark it reclaims slow room at once; the waiters that fit after it are served.
  void observe_heap(std::size_t bytes);
  // The heap's mark: past it no room is handed out.
  std::size_t heap_mark() const;

  std::size_t capacity() const;
  // Bytes free now (a hint: others may take them first).
  std::size_t free() const;
  // Bytes held now, callers waiting for room: in all, and of one owner.
  std::size_t in_use() const;
  std::size_t waiting() const;
  std::size_t in_use(std::string_view owner) const;
  std::size_t waiting(std::string_view owner) const;

 private:
  Task<std::optional<Reservation>> wait_for_room(std::string owner, std::size_t bytes, Kind kind,
                                                 std::chrono::milliseconds patience, std::chrono::milliseconds limit,
                                                 Reservation* growing);
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common

#pragma once
// One byte budget for what must be held whole in memory at once: a request's body and
// the JSON value read from it, a tracker JSON answer and what is made from it, an
// answer until it is written. Transfers that only pass through (spooled, or streamed
// in bounded pieces) take nothing. Safe to share between threads and event loops;
// waiting holds no thread (the caller is a suspended coroutine, resumed on its own
// executor).
//
//   auto room = co_await budget.reserve(owner, most);  // waits its turn, or nothing
//   if (!room) co_return busy();
//   work();                                             // the room goes back with `room`
//
// The model:
//
// 1. Ask once, for the most. A request asks, before it holds any of it, for the most
//    it will hold (a tracker answer: its announced length times what is made from
//    it), in one ask. It holds nothing of the budget while it waits, so no two
//    requests each hold part of what the other waits for.
// 2. Admitted room is never taken back. It goes back only when its holder lets go
//    (shrink_to, or the Reservation's end). Nothing judges how fast a holder moves.
// 3. Turns. An ask is granted at once when it fits and its owner has nobody waiting;
//    otherwise it waits in its owner's line. Owners are served in turn, each owner's
//    line in order: a served owner goes to the back. While room keeps coming back it
//    goes to the owner first in turn, so a large ask is not starved by small ones;
//    once nothing came back for a moment (a quarter second), any waiter that fits
//    passes one that does not. An owner holding nothing is always admitted up to
//    kFloorBytes (when the count has room).
// 4. Refusal. A waiter is refused only when it can never fit (more than the
//    capacity, or than an account may hold), when its limit passes, or when it is
//    cancelled (its client left: the caller's cancellation slot fired). Until then it
//    waits, however slowly the line moves. (Reservations that wait to grow while
//    holding room may wait on each other until their limits: asks made once do not.)
// 5. Accounts. A named owner (an account) holds at most half the capacity, so one
//    account never holds all of it. Callers without an account share the empty
//    owner, which has no such cap (stdio has only it).
// 6. The heap. observe_heap() hands in the allocator's figure; it only gates new
//    admissions: while the figure plus an ask would pass the heap's mark (half again
//    the capacity, so it never lies below what the budget hands out), the ask waits
//    (the floor of rule 3 still holds). It never ends or shrinks anything admitted.
//
// Small bodies (kUncountedBodyBytes or less) are not counted here: the connection
// table bounds what connections hold.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.hpp"

namespace quorlan_mcp::common {

class MemoryBudget {
  struct Core;
  struct Owner;

 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{512} * 1024 * 1024;
  // Payloads past this size are worked on off the event loops.
  static constexpr std::size_t kLargePayloadBytes = 1024 * 1024;
  // What an owner holding nothing may always be admitted, whatever the heap's figure.
  static constexpr std::size_t kFloorBytes = 1024 * 1024;
  // Request bodies up to this size take no room: the connection table bounds them.
  static constexpr std::size_t kUncountedBodyBytes = 64 * 1024;
  // How long a waiter waits at most, unless its caller says otherwise.
  static constexpr std::chrono::milliseconds kDefaultLimit{60000};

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
    // reservation's owner from then on.
    void absorb(Reservation&& other);

   private:
    friend class MemoryBudget;
    friend struct Core;
    Reservation(std::shared_ptr<Core> core, Owner* owner, std::size_t bytes);
    void release();
    std::shared_ptr<Core> core_;
    Owner* owner_ = nullptr;  // lives in the core while a reservation or waiter names it
    std::size_t bytes_ = 0;
  };

  explicit MemoryBudget(std::size_t bytes = kDefaultBytes);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Room for `bytes` for `owner` (empty: a caller without an account), at once when it
  // fits, else in turn. Nothing at once when it can never fit; nothing after waiting
  // as rule 4 says.
  Task<std::optional<Reservation>> reserve(std::string owner, std::size_t bytes,
                                           std::chrono::milliseconds limit = kDefaultLimit);
  // The same for the callers without an account.
  Task<std::optional<Reservation>> reserve(std::size_t bytes, std::chrono::milliseconds limit = kDefaultLimit);
  // `bytes` more for `room` (made by hold() or reserve()), waiting as reserve() does,
  // ahead of its owner's other waiters. The room it holds meanwhile stays held.
  Task<bool> grow(Reservation& room, std::size_t bytes, std::chrono::milliseconds limit = kDefaultLimit);
  // Room for `bytes` now, or nothing; never waits.
  std::optional<Reservation> try_reserve(std::string_view owner, std::size_t bytes);
  std::optional<Reservation> try_reserve(std::size_t bytes);
  // An empty reservation of `owner`, to grow.
  Reservation hold(std::string_view owner);

  // What the allocator holds now (0: unknown, and the heap gates nothing). Waiters
  // that fit after it are served.
  void observe_heap(std::size_t bytes);
  // Past this figure, new room waits (rule 6).
  std::size_t heap_mark() const;

  std::size_t capacity() const;
  // Bytes free now by the count (a hint: others may take them first).
  std::size_t free() const;
  // Bytes held now, callers waiting for room: in all, and of one owner.
  std::size_t in_use() const;
  std::size_t waiting() const;
  std::size_t in_use(std::string_view owner) const;
  std::size_t waiting(std::string_view owner) const;

 private:
  Task<std::optional<Reservation>> wait_for_room(std::string owner, std::size_t bytes, std::chrono::milliseconds limit,
                                                 bool grows);
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common

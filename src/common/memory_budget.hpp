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
// The rules, each with the fault it prevents:
//
// 1. Every byte held is counted until it is freed, as it comes (never an announced
//    length): bodies of every size as they are read, a tracker's answer as it
//    arrives, an answer until its last byte is written (shrinking as it goes).
//    Otherwise memory the budget cannot see (unread answers, many small bodies) grows
//    past it. Not seen: answers under 256 KiB (one per request in flight), and what a
//    tool builds from a tracker answer other than a download's text.
// 2. A request asks once for what it will need, where it can know it, and holds
//    nothing more of the budget while it waits. Otherwise a request holding half of
//    its room waits for the rest while others hold what it needs.
// 3. Room is taken at once when it fits; otherwise the caller waits in its owner's
//    line (first come, first served; a body being read goes first, as finishing it
//    gives room back), owners served in turn. A waiter that does not fit holds up
//    nobody else, and nothing is set aside for it. Otherwise one large waiter starves
//    everyone's small payloads, or one owner everyone else.
// 4. A waiter is refused after its patience only while other owners hold the room it
//    needs; behind its own owner's requests that are moving it waits on, up to its
//    limit. Otherwise one user's uploads are refused on an idle server.
// 5. Bodies being read hold at most a quarter of the budget together, and those of
//    callers without an account a sixteenth; only when one owner's bodies hold half
//    of that share or more and all wait for more may one of them pass it. Otherwise bodies crowd out the requests
//    already at work, anonymous clients fill the budget with connections, and one
//    user's bodies that each hold part of the share wait for each other.
// 6. While someone waits, room paced by a client (a body being read, an answer being
//    written) that holds the most for how little it moves is reclaimed, the worst
//    first, until the waiters fit: its connection ends. Otherwise slow bodies and
//    unread answers hold the room for a minute at a time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.hpp"

namespace quorlan_mcp::common {

// Client-paced room is reclaimed only when it moves so little that it would take
// longer than `stall` to move what it holds, at its rate measured over `window`.
struct BudgetPace {
  std::chrono::milliseconds window{2000};
  std::chrono::milliseconds stall{20000};
};

class MemoryBudget {
  struct Core;
  struct Owner;
  struct Watch;

 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{512} * 1024 * 1024;
  // Payloads past this size are worked on off the event loops.
  static constexpr std::size_t kLargePayloadBytes = 1024 * 1024;
  // How long a caller waits while other owners hold the room it needs.
  static constexpr std::chrono::milliseconds kDefaultPatience{2000};
  // How long it waits behind its own owner's requests.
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
    // Takes `bytes` more at once when they fit and its owner has nobody waiting; never
    // waits. False otherwise (and for an empty reservation not made by hold()).
    bool try_grow(std::size_t bytes);
    // Takes over the room of `other`, of the same budget; counted for this
    // reservation's owner and kind from then on.
    void absorb(Reservation&& other);
    // A body read whole: its room counts as work from now on, and is no longer paced by
    // a client.
    void body_read();
    // The room is paced by a client: `reclaim` ends its holder (from any thread, once)
    // when the budget needs it back; moved() reports the bytes that moved.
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
  // fits, else in turn (rules 3 and 4). Nothing when it cannot come in time, when the
  // caller's cancellation slot fired, and at once when it can never fit.
  Task<std::optional<Reservation>> reserve(std::string owner, std::size_t bytes, Kind kind = Kind::Work,
                                           std::chrono::milliseconds patience = kDefaultPatience,
                                           std::chrono::milliseconds limit = kDefaultLimit);
  // The same for the callers without an account (they share one owner).
  Task<std::optional<Reservation>> reserve(std::size_t bytes, Kind kind = Kind::Work,
                                           std::chrono::milliseconds patience = kDefaultPatience);
  // `bytes` more for `room` (made by hold() or reserve()), waiting as reserve() does,
  // ahead of its owner's new callers. While it waits, its room is not reclaimed.
  Task<bool> grow(Reservation& room, std::size_t bytes, std::chrono::milliseconds patience = kDefaultPatience,
                  std::chrono::milliseconds limit = kDefaultLimit);
  // Room for `bytes` now, or nothing; never waits.
  std::optional<Reservation> try_reserve(std::string_view owner, std::size_t bytes, Kind kind = Kind::Work);
  std::optional<Reservation> try_reserve(std::size_t bytes, Kind kind = Kind::Work);
  // An empty reservation of `owner`, to grow as bytes come.
  Reservation hold(std::string_view owner, Kind kind = Kind::Work);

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

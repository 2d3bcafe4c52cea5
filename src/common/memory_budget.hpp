#pragma once
// One byte budget for the large payloads the process holds at once (request bodies,
// decoded attachments, downloads). A caller reserves room before it holds the bytes;
// when there is none it waits briefly, then is refused. Waiting holds no thread: the
// caller is a suspended coroutine, resumed on its own executor; a wait whose
// cancellation slot fires ends at once, with nothing.
//
//   auto room = co_await budget.reserve(user, bytes, MemoryBudget::Priority::Incoming);
//   if (!room) co_return busy();   // no room came within the patience
//   read_body(bytes);              // the room goes back when `room` goes
//
// Incoming payloads (bodies of requests not started yet) may hold only half of the
// budget between them, so that requests already at work can always get what their
// work needs and two-step reservations never lock each other out; one owner's incoming
// payloads only a quarter of that half (an eighth of the budget: 64 MiB of the
// default, more than the largest body), so that others find room before anyone
// waits. A request larger than its owner's share is refused at once.
//
// Fairness. Each owner (the user asking; the calls without one share one owner, with
// one owner's shares) waits in a FIFO queue of its own per kind. Room is taken at once
// while it fits and the owner has no waiter of that kind: a waiter that does not fit
// holds up only the waiters behind it in its own queue. Room that comes free is served
// to the queues' first waiters that fit: working ones before incoming ones, owners of
// a kind in turn, passing over an owner that holds half of its kind's share or more
// while another waits; an owner alone may take the whole share. So that the free room
// taken by small payloads cannot starve a large one, room given back goes first to
// one waiter that does not fit (the first served when room was given back): it holds
// that room aside, counted as its own, until it has all it asked for or gives up
// (then the room goes back). Room that is free already goes to whoever fits. Safe to
// share between threads and event loops.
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
  // Payloads of at most this size take no room: they are not worth the bookkeeping.
  static constexpr std::size_t kLargePayloadBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultPatience{2000};

  enum class Priority {
    Incoming,  // a payload that starts a request: at most half of the budget, of
               // incoming payloads together, and an eighth, of one owner's
    Working,   // a payload of a request already at work: the whole budget
    Answer,    // a peer's answer as it arrives: at most a quarter of the budget, of
               // answers together; taken with try_reserve, never waited for
  };

  // Room held in the budget, for one owner; given back (to the callers waiting, if
  // any) when it goes. An empty reservation holds nothing.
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
    // Takes over the room of `other`, of the same budget and kind (or empty); the room
    // is counted for this reservation's owner from then on.
    void absorb(Reservation&& other);

   private:
    friend class MemoryBudget;
    friend struct Core;
    Reservation(std::shared_ptr<Core> core, Owner* owner, std::size_t bytes, Priority kind)
        : core_(std::move(core)), owner_(owner), bytes_(bytes), kind_(kind) {}
    void release();
    std::shared_ptr<Core> core_;
    Owner* owner_ = nullptr;  // lives in the core while it holds room
    std::size_t bytes_ = 0;
    Priority kind_ = Priority::Working;  // incoming and answers count in their own share too
  };

  explicit MemoryBudget(std::size_t bytes = kDefaultBytes);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Room for `bytes` for `owner` at once while it fits and the owner has no waiter of
  // the priority; otherwise waits in turn, at most `patience`, resuming on the caller's
  // own executor. Nothing when no room came in time or the caller's cancellation slot
  // fired while it waited, and at once when `bytes` is more than an owner's share of
  // the priority.
  Task<std::optional<Reservation>> reserve(std::string owner, std::size_t bytes, Priority priority = Priority::Working,
                                           std::chrono::milliseconds patience = kDefaultPatience);
  // The same for the callers without an owner (they share one).
  Task<std::optional<Reservation>> reserve(std::size_t bytes, Priority priority = Priority::Working,
                                           std::chrono::milliseconds patience = kDefaultPatience);
  // Room for `bytes` now, or nothing; never waits.
  std::optional<Reservation> try_reserve(std::string_view owner, std::size_t bytes,
                                         Priority priority = Priority::Working);
  std::optional<Reservation> try_reserve(std::size_t bytes, Priority priority = Priority::Working);

  std::size_t capacity() const;
  // Bytes held now, callers waiting for room: in all, and of one owner.
  std::size_t in_use() const;
  std::size_t waiting() const;
  std::size_t in_use(std::string_view owner) const;
  std::size_t waiting(std::string_view owner) const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common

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
// waits. A request larger than its owner's share is refused at once. A request body
// takes its room as its bytes come (reserve_body); one owner's bodies start taking
// room only while what they announce fits its share together, so that they are read
// side by side when they fit and one after another when they do not, never each
// holding part of the share and all waiting for the rest.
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
  enum class Step : unsigned char;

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
    // The request body it holds room for (reserve_body) has been read whole: the owner's
    // other bodies may start taking room. The room stays until it goes.
    void body_read();

   private:
    friend class MemoryBudget;
    friend struct Core;
    Reservation(std::shared_ptr<Core> core, Owner* owner, std::size_t bytes, Priority kind, std::size_t body = 0)
        : core_(std::move(core)), owner_(owner), bytes_(bytes), kind_(kind), body_(body) {}
    void release();
    std::shared_ptr<Core> core_;
    Owner* owner_ = nullptr;  // lives in the core while it holds room
    std::size_t bytes_ = 0;
    Priority kind_ = Priority::Working;  // incoming and answers count in their own share too
    std::size_t body_ = 0;  // of a body being read: the most it announced; 0: none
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
  // Room for a request body of `owner` (incoming) as its bytes come: `room` holds what
  // the body took so far (empty at first) and grows by `bytes`. `announced` is the
  // most the body can come to (its length, or the body limit when it is chunked): it
  // takes no room, but a new body starts taking room only while the bodies of its
  // owner being read announce no more than the owner's share together (a body alone
  // always may), so that one owner's bodies never each hold part of its share and all
  // wait for the rest. More room for a body being read waits ahead of the owner's new
  // bodies. False when no room came within `patience` (or on cancellation).
  Task<bool> reserve_body(std::string owner, Reservation& room, std::size_t bytes, std::size_t announced,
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
  Task<std::optional<Reservation>> wait_for_room(std::string owner, std::size_t bytes, Priority priority,
                                                 std::chrono::milliseconds patience, Step step, std::size_t announced);
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common

// One libcurl multi handle per event loop, driven by socket readiness and a timer on
// the loop's own executor; a finished transfer's coroutine resumes on the loop's
// thread, with no hand-off to another one.
#include "curl_multi.hpp"

#include "common/loop_set.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_client::curl {

namespace {

namespace asio = boost::asio;

// Called once with the transfer's result, outside the lock; it resumes the waiting
// coroutine on its own executor (in place when that is the current thread's loop).
// An aborted transfer resumes it with operation_aborted, never in place.
using Completion = std::move_only_function<void(boost::system::error_code, CURLcode)>;

struct Finished {
  Completion done;
  CURLcode code;
};
using FinishedList = std::vector<Finished>;

void complete(FinishedList& finished) {
  for (auto& f : finished) f.done({}, f.code);
}

// A transfer in a multi handle; `serial` tells it from a later transfer on the same
// easy handle. `failed`: a callback of libcurl's could not serve it (its socket could
// not be watched), so it ends.
struct Pending {
  Completion done;
  std::uint64_t serial = 0;
  bool failed = false;
};

// One multi handle with its sockets, timer and transfers.
class Multi {
 public:
  Multi() = default;
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() { close_multi(); }

  // The loop ends: abandoned transfers leave, their coroutines go with the loop.
  void shutdown();

  // Adds the transfer, known to abort() by `serial`; `done` is called once, unless
  // the loop ends first. False when it could not be added (`done` is then left unused).
  bool start(const asio::any_io_executor& io, CURL* handle, std::uint64_t serial, Completion& done) {
    FinishedList finished;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !ready(io)) return false;
      // Its entry first: once the transfer is in the multi handle, nothing may fail.
      auto entry = pending_.end();
      try {
        entry = pending_.try_emplace(handle).first;
      } catch (const std::bad_alloc&) {
        return false;
      }
      // libcurl asks for an immediate timeout when a transfer is added; it is run
      // right here instead, so the request leaves from this thread at once.
      starting_ = true;
      const bool added = curl_multi_add_handle(multi_, handle) == CURLM_OK;
      starting_ = false;
      if (!added) {
        pending_.erase(entry);
        return false;
      }
      entry->second.done = std::move(done);  // a callback may have marked it failed already
      entry->second.serial = serial;
      keep_connections_for(pending_.size());
      act(CURL_SOCKET_TIMEOUT, 0, finished);
    }
    // Transfers that ended at once (a refused connection, say) resume from the loop,
    // never from inside this call.
    for (auto& f : finished) {
      asio::post(*io_, [f = std::move(f)]() mutable { f.done({}, f.code); });
    }
    return true;
  }

  // Takes the transfer out of the multi handle at once (its connection closes) and
  // resumes its coroutine with operation_aborted. Nothing when it has ended already.
  void abort(CURL* handle, std::uint64_t serial) {
    Completion done;
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(handle);
      if (stopped_ || found == pending_.end() || found->second.serial != serial) return;
      done = std::move(found->second.done);
      pending_.erase(found);
      curl_multi_remove_handle(multi_, handle);
    }
    done(asio::error::operation_aborted, CURLE_ABORTED_BY_CALLBACK);
  }

  // Lets a transfer paused by its write callback go on; its callback may run at once.
  // Nothing when it has ended.
  void resume(CURL* handle) {
    FinishedList finished;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || pending_.find(handle) == pending_.end()) return;
      curl_easy_pause(handle, CURLPAUSE_CONT);
      act(CURL_SOCKET_TIMEOUT, 0, finished);
    }
    for (auto& f : finished) {
      asio::post(*io_, [f = std::move(f)]() mutable { f.done({}, f.code); });
    }
  }

 private:
  // A socket libcurl asked us to watch. `gone` once libcurl let go of it: waits
  // still in flight then end without touching libcurl.
  struct Watch {
    Watch(const asio::any_io_executor& io, curl_socket_t fd, CURL* owner) : descriptor(io, fd), easy(owner) {}
    ~Watch() { descriptor.release(); }  // libcurl's socket: it closes it itself
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    asio::posix::stream_descriptor descriptor;
    CURL* easy;  // the transfer that last asked for it
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  // Returns the abandoned transfers: their coroutines are destroyed by the caller,
  // once the lock is released.
  std::unordered_map<CURL*, Pending> shutdown_locked() {
    stopped_ = true;
    // Abandoned transfers leave the multi handle before their coroutines (which own
    // the easy handles) are destroyed with the loop.
    for (auto& [handle, transfer] : pending_) {
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, handle);
    }
    for (auto& [fd, watch] : watches_) {
      watch->gone = true;
      watch->descriptor.release();
    }
    watches_.clear();
    timer_.reset();
    // The executor goes now, while the services it belongs to are still there.
    io_.reset();
    auto abandoned = std::move(pending_);
    pending_.clear();
    return abandoned;
  }

  // Made on first use, under the lock.
  bool ready(const asio::any_io_executor& io) {
    if (multi_ != nullptr) return true;
    // The loop's own executor, never the caller's strand: socket and timer work stays
    // off it. Untracked: an idle multi handle must not keep the loop running.
    io_.emplace(asio::prefer(quorlan_mcp::common::without_strand(io), asio::execution::outstanding_work.untracked));
    timer_.emplace(*io_);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // libcurl keeps four idle connections per transfer in the multi handle, counting
  // only the transfers still in it: as a burst ends, the last transfers to finish
  // would close the connections the next burst needs. The count here is the most
  // transfers ever in flight at once instead.
  void keep_connections_for(std::size_t in_flight) {
    if (in_flight <= peak_in_flight_) return;
    peak_in_flight_ = in_flight;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(4 * peak_in_flight_));
  }

  void close_multi() {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  // Called by libcurl, under the lock. No exception may cross libcurl's frames: a
  // socket that cannot be watched fails its transfer, from the loop. Never -1: libcurl
  // would fail every transfer of the multi handle, then and later.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self_ptr, void*) noexcept {
    auto& self = *static_cast<Multi*>(self_ptr);
    if (self.stopped_) return 0;
    try {
      self.watch(easy, fd, what);
    } catch (...) {
      self.fail_later(easy);
    }
    return 0;
  }

  void watch(CURL* easy, curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto found = watches_.find(fd); found != watches_.end()) {
        found->second->gone = true;
        found->second->descriptor.release();  // libcurl closes the socket itself
        watches_.erase(found);
      }
      return;
    }
    auto found = watches_.find(fd);
    if (found == watches_.end()) found = watches_.emplace(fd, std::make_shared<Watch>(*io_, fd, easy)).first;
    const auto& watch = found->second;
    watch->easy = easy;
    watch->wanted = what;
    arm(fd, watch);
  }

  // libcurl moves its deadline many times per transfer. Re-arming the timer for each
  // move would cancel a wait (a wake-up and a timer-queue update) every time, so the
  // deadline is kept here: "now" runs at the next turn of the loop, a later deadline
  // waits for the pending wait to find it, and only an earlier one re-arms the timer
  // (or no deadline at all cancels it). Called by libcurl, under the lock. A deadline
  // that cannot be kept fails every transfer, from the loop: none would time out
  // otherwise. Never -1: libcurl would fail every transfer of the multi handle, then and
  // later.
  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) noexcept {
    auto& self = *static_cast<Multi*>(self_ptr);
    if (self.stopped_ || !self.timer_) return 0;
    try {
      self.set_deadline(timeout_ms);
    } catch (...) {
      self.fail_later(nullptr);
    }
    return 0;
  }

  void set_deadline(long timeout_ms) {
    if (timeout_ms < 0) {
      // No deadline: a pending wait must not keep an otherwise idle loop running.
      deadline_.reset();
      if (timer_waiting_) {
        timer_waiting_ = false;
        ++timer_generation_;  // the cancelled wait's handler then does nothing
        timer_->cancel();
      }
      return;
    }
    if (timeout_ms == 0) {
      deadline_.reset();
      if (starting_) return;  // start() acts right after
      act_soon();
      return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    deadline_ = due;
    if (timer_waiting_ && timer_->expiry() <= due) return;
    timer_->expires_at(due);  // cancels a later wait, whose handler then does nothing
    wait_for_deadline();
  }

  // Lets libcurl act at the loop's next turn. Under the lock.
  void act_soon() {
    if (timeout_posted_) return;
    // The multi handle lives in a service of the loop's own context: a handler posted
    // there runs only while that context, and so the handle, is alive.
    asio::post(*io_, [this] {
      FinishedList finished;
      {
        std::lock_guard lock(mutex_);
        timeout_posted_ = false;
        if (!stopped_) act(CURL_SOCKET_TIMEOUT, 0, finished);
      }
      complete(finished);
    });
    timeout_posted_ = true;
  }

  // A callback could not serve `easy` (null, or not ours: every transfer); it fails at
  // the end of libcurl's call, or at the loop's next turn. Under the lock.
  void fail_later(CURL* easy) noexcept {
    faults_ = true;
    auto found = pending_.find(easy);
    if (found != pending_.end())
      found->second.failed = true;
    else
      fail_all_ = true;
    if (fail_all_) {
      // The deadline is gone with them; the next transfer sets a new one.
      deadline_.reset();
      timer_waiting_ = false;
      ++timer_generation_;
      try {
        timer_->cancel();
      } catch (...) {
        // Its handler does nothing now.
      }
    }
    try {
      act_soon();
    } catch (...) {
      // The next event of the loop's multi handle ends them.
    }
  }

  // Ends the transfers a callback could not serve. Under the lock.
  void fail_marked(FinishedList& finished) {
    while (faults_) {
      try {
        finished.reserve(finished.size() + pending_.size());
      } catch (const std::bad_alloc&) {
        return;  // left marked for a later turn
      }
      faults_ = false;
      const bool all = std::exchange(fail_all_, false);
      for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (!all && !entry->second.failed) {
          ++entry;
          continue;
        }
        CURL* handle = entry->first;
        finished.push_back({std::move(entry->second.done), CURLE_OUT_OF_MEMORY});
        entry = pending_.erase(entry);
        curl_multi_remove_handle(multi_, handle);  // its callbacks may mark more
      }
    }
  }

  // Under the lock.
  void wait_for_deadline() {
    timer_->async_wait([this, generation = ++timer_generation_](boost::system::error_code error) {
      FinishedList finished;
      {
        std::lock_guard lock(mutex_);
        if (stopped_ || !timer_) return;
        if (generation != timer_generation_) return;  // re-armed or cancelled meanwhile
        timer_waiting_ = false;
        if (error || !deadline_) return;
        if (*deadline_ > std::chrono::steady_clock::now()) {
          try {
            timer_->expires_at(*deadline_);
            wait_for_deadline();
            return;
          } catch (...) {
            fail_later(nullptr);
          }
        }
        deadline_.reset();
        act(CURL_SOCKET_TIMEOUT, 0, finished);
      }
      complete(finished);
    });
    timer_waiting_ = true;
  }

  // Under the lock; a wait is marked once it is set.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, fd, watch](boost::system::error_code error) {
                                     ready_on(fd, watch, error, CURL_CSELECT_IN);
                                   });
      watch->reading = true;
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [this, fd, watch](boost::system::error_code error) {
                                     ready_on(fd, watch, error, CURL_CSELECT_OUT);
                                   });
      watch->writing = true;
    }
  }

  void ready_on(curl_socket_t fd, const std::shared_ptr<Watch>& watch, boost::system::error_code error, int event) {
    FinishedList finished;
    {
      std::lock_guard lock(mutex_);
      (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
      if (watch->gone || stopped_) return;
      act(fd, error ? CURL_CSELECT_ERR : event, finished);
      if (!watch->gone && !stopped_) {
        try {
          arm(fd, watch);
        } catch (...) {
          fail_later(watch->easy);
          fail_marked(finished);
        }
      }
    }
    complete(finished);
  }

  // Lets libcurl do what the event allows and collects every transfer it ended.
  // Under the lock.
  void act(curl_socket_t fd, int events, FinishedList& finished) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, handle);
      auto found = pending_.find(handle);
      if (found == pending_.end()) continue;
      finished.push_back({std::move(found->second.done), code});
      pending_.erase(found);
    }
    fail_marked(finished);
  }

  std::mutex mutex_;  // guards everything below, and every call into libcurl
  std::optional<asio::any_io_executor> io_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's, when it set one
  bool timer_waiting_ = false;
  std::uint64_t timer_generation_ = 0;  // of the latest wait
  bool timeout_posted_ = false;
  bool starting_ = false;
  bool faults_ = false;    // some transfer is marked failed, or all are
  bool fail_all_ = false;  // every transfer fails
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  std::size_t peak_in_flight_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, Pending> pending_;
};

void Multi::shutdown() {
  std::unordered_map<CURL*, Pending> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned = shutdown_locked();
  }
  // Destroying a coroutine runs arbitrary code: never under the lock.
  abandoned.clear();
}

// Aborts a transfer when its coroutine is cancelled.
class AbortOnCancel {
 public:
  AbortOnCancel(Multi& multi, CURL* handle, std::uint64_t serial) : multi_(multi), handle_(handle), serial_(serial) {}
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) != asio::cancellation_type::none)
      multi_.abort(handle_, serial_);
  }

 private:
  Multi& multi_;
  CURL* handle_;
  std::uint64_t serial_;
};

// The multi handle of one event loop, with its connection cache. The service's loops
// are each run by one thread, so its lock is never contended there; it keeps a context
// run by several threads (as some tests do) safe.
class MultiService : public asio::execution_context::service {
 public:
  using key_type = MultiService;
  static inline asio::execution_context::id id;

  explicit MultiService(asio::execution_context& context) : service(context) {}

  // Starts the transfer; when `cancel` is connected, a cancellation aborts it.
  bool start(const asio::any_io_executor& io, CURL* handle, Completion& done, asio::cancellation_slot cancel) {
    const std::uint64_t serial = serial_.fetch_add(1, std::memory_order_relaxed);
    // Connected before the transfer starts: once it has, it may end and resume the
    // caller at any moment.
    if (cancel.is_connected()) cancel.template emplace<AbortOnCancel>(multi_, handle, serial);
    if (multi_.start(io, handle, serial, done)) return true;
    if (cancel.is_connected()) cancel.clear();
    return false;
  }

  void resume(CURL* handle) { multi_.resume(handle); }

 private:
  void shutdown() override { multi_.shutdown(); }

  Multi multi_;
  std::atomic<std::uint64_t> serial_{0};  // of the next transfer
};

}  // namespace

void resume(const boost::asio::any_io_executor& loop, CURL* handle) {
  asio::use_service<MultiService>(asio::query(loop, asio::execution::context)).resume(handle);
}

quorlan_mcp::common::Task<CURLcode> perform(CURL* handle) {
  auto io = co_await asio::this_coro::executor;
  auto initiation = [](auto handler, asio::any_io_executor loop, CURL* transfer) {
    auto& service = asio::use_service<MultiService>(asio::query(loop, asio::execution::context));
    auto home = asio::prefer(asio::get_associated_executor(handler, loop), asio::execution::outstanding_work.tracked);
    auto cancel = asio::get_associated_cancellation_slot(handler);
    Completion done = [handler = std::move(handler), home](boost::system::error_code error, CURLcode code) mutable {
      auto target = home;
      auto resume = [handler = std::move(handler), error, code]() mutable { std::move(handler)(error, code); };
      // In place when the transfer ended on a thread of the caller's own loop; an
      // abort comes from inside the cancellation, so it resumes from the loop.
      if (error)
        asio::post(target, std::move(resume));
      else
        asio::dispatch(target, std::move(resume));
    };
    if (!service.start(loop, transfer, done, cancel)) {
      auto target = home;
      asio::post(target, [done = std::move(done)]() mutable { done({}, CURLE_FAILED_INIT); });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, CURLcode)>(
      initiation, asio::use_awaitable, io, handle);
}

}  // namespace quorlan_client::curl

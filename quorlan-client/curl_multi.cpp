// One libcurl multi handle per event loop, driven by socket readiness and a timer.
#include "curl_multi.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_client::curl {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Called once with the transfer's result, on the strand; it hands the result to the
// waiting coroutine's own executor.
using Completion = std::move_only_function<void(CURLcode)>;

class MultiService : public asio::execution_context::service {
 public:
  using key_type = MultiService;
  static inline asio::execution_context::id id;

  explicit MultiService(asio::execution_context& context) : service(context) {}
  ~MultiService() override { close_multi(); }

  // Adds the transfer; `done` is called once, on the strand, unless the loop ends
  // first.
  void start(const asio::any_io_executor& io, CURL* handle, Completion done) {
    Strand* strand = strand_for(io);
    if (strand == nullptr) return;  // the loop has ended: the caller is destroyed with it
    asio::dispatch(*strand, [this, handle, done = std::move(done)]() mutable {
      if (stopped_ || !ready()) {
        done(CURLE_FAILED_INIT);
        return;
      }
      curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
      if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
        done(CURLE_FAILED_INIT);
        return;
      }
      pending_.emplace(handle, std::move(done));
      keep_connections_for(pending_.size());
    });
  }

 private:
  // A socket libcurl asked us to watch. `gone` once libcurl let go of it: waits
  // still in flight then end without touching libcurl.
  struct Watch {
    explicit Watch(Strand& strand, curl_socket_t fd) : descriptor(strand, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void shutdown() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Abandoned transfers leave the multi handle before their coroutines (which own
    // the easy handles) are destroyed with the loop.
    for (auto& [handle, done] : pending_) {
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, handle);
    }
    for (auto& [fd, watch] : watches_) {
      watch->gone = true;
      watch->descriptor.release();
    }
    watches_.clear();
    timer_.reset();
    // The strand goes now, while the services it belongs to are still there: they may
    // be destroyed before this one.
    strand_.reset();
    auto abandoned = std::move(pending_);
    pending_.clear();
    abandoned.clear();
  }

  Strand* strand_for(const asio::any_io_executor& io) {
    std::lock_guard lock(mutex_);
    if (!strand_ && !stopped_) {
      // Untracked: an idle multi handle must not keep the loop running.
      strand_.emplace(asio::prefer(io, asio::execution::outstanding_work.untracked));
      timer_.emplace(*strand_);
    }
    return strand_ ? &*strand_ : nullptr;
  }

  // Made on first use, on the strand.
  bool ready() {
    if (multi_ != nullptr) return true;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiService::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiService::on_timer);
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

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto& self = *static_cast<MultiService*>(self_ptr);
    if (self.stopped_) return 0;
    if (what == CURL_POLL_REMOVE) {
      if (auto found = self.watches_.find(fd); found != self.watches_.end()) {
        found->second->gone = true;
        found->second->descriptor.release();  // libcurl closes the socket itself
        self.watches_.erase(found);
      }
      return 0;
    }
    auto& watch = self.watches_[fd];
    if (!watch) watch = std::make_shared<Watch>(*self.strand_, fd);
    watch->wanted = what;
    self.arm(fd, watch);
    return 0;
  }

  // libcurl moves its deadline many times per transfer. Re-arming the timer for each
  // move would cancel a wait (a wake-up and a timer-queue update) every time, so the
  // deadline is kept here: "now" runs at the next turn of the loop, a later deadline
  // waits for the pending wait to find it, and only an earlier one re-arms the timer
  // (or no deadline at all cancels it).
  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto& self = *static_cast<MultiService*>(self_ptr);
    if (self.stopped_ || !self.timer_) return 0;
    if (timeout_ms < 0) {
      // No deadline: a pending wait must not keep an otherwise idle loop running.
      self.deadline_.reset();
      if (self.timer_waiting_) self.timer_->cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      self.deadline_.reset();
      if (!self.timeout_posted_) {
        self.timeout_posted_ = true;
        asio::post(*self.strand_, [&self] {
          self.timeout_posted_ = false;
          if (!self.stopped_) self.act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self.deadline_ = due;
    if (self.timer_waiting_ && self.timer_->expiry() <= due) return 0;
    self.timer_->expires_at(due);  // cancels a later wait, whose handler then does nothing
    self.wait_for_deadline();
    return 0;
  }

  void wait_for_deadline() {
    timer_waiting_ = true;
    timer_->async_wait([this, expiry = timer_->expiry()](boost::system::error_code error) {
      if (stopped_ || !timer_) return;
      if (timer_->expiry() != expiry) return;  // re-armed meanwhile; that wait goes on
      timer_waiting_ = false;
      if (error || !deadline_) return;
      if (*deadline_ > std::chrono::steady_clock::now()) {
        timer_->expires_at(*deadline_);
        wait_for_deadline();
        return;
      }
      deadline_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, fd, watch](boost::system::error_code error) {
                                     watch->reading = false;
                                     ready_on(fd, watch, error, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [this, fd, watch](boost::system::error_code error) {
                                     watch->writing = false;
                                     ready_on(fd, watch, error, CURL_CSELECT_OUT);
                                   });
    }
  }

  void ready_on(curl_socket_t fd, const std::shared_ptr<Watch>& watch, boost::system::error_code error, int event) {
    if (watch->gone || stopped_) return;
    act(fd, error ? CURL_CSELECT_ERR : event);
    if (!watch->gone && !stopped_) arm(fd, watch);
  }

  // Lets libcurl do what the event allows, then finishes every transfer it ended.
  void act(curl_socket_t fd, int events) {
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
      Completion done = std::move(found->second);
      pending_.erase(found);
      done(code);
    }
  }

  std::mutex mutex_;  // guards making the strand and the stop
  std::optional<Strand> strand_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's, when it set one
  bool timer_waiting_ = false;
  bool timeout_posted_ = false;
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  std::size_t peak_in_flight_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, Completion> pending_;
};

}  // namespace

quorlan_mcp::common::Task<CURLcode> perform(CURL* handle) {
  auto io = co_await asio::this_coro::executor;
  auto initiation = [](auto handler, asio::any_io_executor loop, CURL* transfer) {
    auto& service = asio::use_service<MultiService>(asio::query(loop, asio::execution::context));
    auto home = asio::prefer(asio::get_associated_executor(handler, loop), asio::execution::outstanding_work.tracked);
    service.start(loop, transfer, [handler = std::move(handler), home = std::move(home)](CURLcode code) mutable {
      auto target = home;
      asio::post(target, [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
      initiation, asio::use_awaitable, io, handle);
}

}  // namespace quorlan_client::curl

#include "web/oauth_ostrum/refresh_flights.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::web::oauth_ostrum {

namespace asio = boost::asio;

struct RefreshFlights::Flight {
  bool landed = false;
  std::optional<common::Error> failure;  // of a refresh that landed failing
  // Each resumes a waiting call, on its executor, with the failure or nothing.
  std::vector<std::move_only_function<void(std::optional<common::Error>)>> waiting;
};

// Ends the leader's flight on every way out of `lead`, a throw or the destruction of
// the suspended leader included: records the outcome, removes the user's entry and
// resumes the waiting calls.
class RefreshFlights::Landing {
 public:
  Landing(RefreshFlights& flights, std::int64_t user_id, std::shared_ptr<Flight> flight)
      : flights_(flights), user_id_(user_id), flight_(std::move(flight)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() {
    std::vector<std::move_only_function<void(std::optional<common::Error>)>> waiting;
    {
      std::lock_guard lock(flights_.mutex_);
      flight_->landed = true;
      if (!succeeded_) flight_->failure = std::move(failure_);
      flights_.flights_.erase(user_id_);
      waiting = std::move(flight_->waiting);
    }
    // Nothing writes the outcome after the landing.
    for (auto& resume : waiting) resume(flight_->failure);
  }

  void record(const Outcome& result) {
    succeeded_ = result.has_value();
    if (!succeeded_) failure_ = result.error();
  }

 private:
  RefreshFlights& flights_;
  std::int64_t user_id_;
  std::shared_ptr<Flight> flight_;
  bool succeeded_ = false;
  common::Error failure_{"refresh ended without an outcome"};
};

common::Task<RefreshFlights::Outcome> RefreshFlights::run(std::int64_t user_id, const Step& lead,
                                                          const Step& follow) {
  std::shared_ptr<Flight> running;
  std::shared_ptr<Flight> own;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = flights_.find(user_id); found != flights_.end()) {
      running = found->second;
    } else {
      own = std::make_shared<Flight>();
      flights_.emplace(user_id, own);
    }
  }
  if (own) {
    Landing landing(*this, user_id, std::move(own));
    // The refresh runs to its end even when the call that leads it is cancelled: the
    // tokens it brings (a rotated refresh token among them) must not be lost, and the
    // calls that wait for it take its outcome.
    const auto executor = co_await asio::this_coro::executor;
    auto result = co_await asio::co_spawn(executor, lead(),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    landing.record(result);
    co_return result;
  }

  // The running flight may land between the look above and this wait: its outcome
  // is then taken at once.
  auto initiation = [this](auto handler, std::shared_ptr<Flight> flight) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::move_only_function<void(std::optional<common::Error>)> resume =
        [handler = std::move(handler), home = std::move(home)](std::optional<common::Error> failure) mutable {
          asio::post(home, [handler = std::move(handler), failure = std::move(failure)]() mutable {
            std::move(handler)(std::move(failure));
          });
        };
    std::unique_lock lock(mutex_);
    if (!flight->landed) {
      flight->waiting.push_back(std::move(resume));
      return;
    }
    lock.unlock();
    resume(flight->failure);
  };
  auto failure = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<common::Error>)>(
      initiation, asio::use_awaitable, std::move(running));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return co_await follow();
}

std::size_t RefreshFlights::size() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

}  // namespace quorlan_mcp::web::oauth_ostrum

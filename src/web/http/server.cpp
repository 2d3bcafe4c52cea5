#include "web/http/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "web/http/connection.hpp"
#include "web/http/descriptor_limit.hpp"
#include "web/http/log_throttle.hpp"

namespace quorlan_mcp::web::http {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// After the drain deadline has closed the connections left, how long their coroutines
// get to unwind before serving returns anyway.
constexpr auto kAbortGrace = 1s;

// Connections closed to make room that have not ended yet; beyond this many (a quarter
// of the descriptors kept in reserve when the table is derived from their limit), a
// newcomer to a full table is refused until they end, so that their descriptors stay
// within the reserve.
constexpr std::size_t kMostClosing = 64;

std::size_t most_closing(std::size_t max_connections) {
  const std::uint64_t descriptors = descriptor_limit();
  if (descriptors == UINT64_MAX || descriptors <= max_connections) return kMostClosing;
  return std::max<std::size_t>(kMostClosing, static_cast<std::size_t>((descriptors - max_connections) / 4));
}
// The fewest closable connections one look over a full table keeps as the next to close
// (at least an eighth of the table): a look costs a pass over the table.
constexpr std::size_t kFewestCandidates = 64;
// After a look that found none, the next waits this long: a table that is all busy is
// not looked over for every newcomer. A look that found some is followed by the next
// as soon as they are used up, so a connection that settled meanwhile is found.
constexpr auto kLookPause = 20ms;

// A warning let through by a LogThrottle, with the number held back before it.
void warn_throttled(std::string_view message, log::Field field, std::size_t held_back) {
  if (held_back == 0)
    QN_WARN("quorlan_mcp::web", message, std::move(field));
  else
    QN_WARN("quorlan_mcp::web", message, std::move(field), {"suppressed", std::to_string(held_back)});
}

// Errors of accept that concern one connection or a passing shortage, not the listener.
bool is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::too_many_files_open || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

// "host:port", the host possibly in brackets.
common::Result<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return common::fail("invalid socket address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return common::fail("invalid port value");
  return std::pair{std::string(host), std::string(port)};
}

// Name lookup blocks: it runs on the blocking pool. (A coroutine function rather than a
// capturing lambda: the parameters live in the frame.)
asio::awaitable<common::Result<tcp::resolver::results_type>> resolve(std::string host, std::string port) {
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) co_return common::fail(ec.message());
  co_return results;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(Executors pools, std::shared_ptr<const Router> routes, ServerOptions options)
      : executors(std::move(pools)),
        router(std::move(routes)),
        max_connections(options.max_connections != 0 ? options.max_connections
                                                      : connection_cap(descriptor_limit())),
        max_closing(options.max_connections != 0 ? kMostClosing : most_closing(max_connections)),
        drain_deadline(options.drain_deadline),
        strand(asio::make_strand(this->executors.io)),
        acceptor(strand),
        drained(strand) {}

  Executors executors;
  std::shared_ptr<const Router> router;
  const std::size_t max_connections;
  const std::size_t max_closing;  // closings pending at once
  const std::chrono::milliseconds drain_deadline;
  asio::strand<asio::any_io_executor> strand;
  // Everything below is touched on the strand only.
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  bool stopping = false;
  std::size_t next_id = 0;
  struct Entry {
    std::shared_ptr<detail::Connection> connection;
    bool closing = false;  // claimed to make room
  };
  std::map<std::size_t, Entry> connections;
  std::size_t closing = 0;  // entries closing to make room
  // The closable connections found by the last look over the table (when each last
  // completed an exchange, id), the one that did so longest ago last.
  std::vector<std::pair<std::int64_t, std::size_t>> candidates;
  // When none was closable: event streams in the order they are to close, the next
  // last; taken until the next look, kLookPause later.
  std::vector<std::size_t> streams;
  asio::steady_timer::time_point streams_until{};
  asio::steady_timer::time_point next_look{};
  LogThrottle accept_failures;
  LogThrottle over_cap;
  LogThrottle made_room;

  void stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    router->stop_endpoints();
    for (auto& [id, entry] : connections) entry.connection->request_stop();
    drained.cancel();
  }

  void ended(std::size_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    if (it->second.closing) --closing;
    connections.erase(it);
    if (connections.empty()) drained.cancel();
  }

  // Keeps the closable connections of the table that progress least as candidates:
  // those whose last exchange completed longest ago, that one last. A connection never
  // completes its last exchange earlier than when it was found, so the first candidate
  // that still stands as found progresses least of all but those that stopped moving
  // since the look (found by the next).
  void look_for_candidates() {
    const auto now = asio::steady_timer::clock_type::now();
    if (now < next_look) return;
    candidates.clear();
    streams.clear();
    std::vector<Stream> open_streams;
    std::vector<std::uint64_t> accounts;  // of the connections (0: none)
    for (const auto& [id, entry] : connections) {
      if (entry.closing) continue;
      const auto& standing = entry.connection->standing();
      const auto seen = standing.seen();
      if (standing.closable(seen, now)) candidates.emplace_back(seen.settled, id);
      const std::uint64_t account = standing.account();
      accounts.push_back(account);
      if (detail::Standing::is_stream(seen)) open_streams.push_back({account, detail::Standing::stream_started(seen), id});
    }
    const std::size_t keep = std::max(kFewestCandidates, connections.size() / 8);
    if (candidates.empty()) order_streams(std::move(accounts), std::move(open_streams), keep);
    streams_until = now + kLookPause;
    next_look = candidates.empty() && streams.empty() ? now + kLookPause : now;
    if (candidates.size() > keep) {
      std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end());
      candidates.resize(keep);
    }
    std::sort(candidates.begin(), candidates.end(), std::greater<>{});
  }

  struct Stream {
    std::uint64_t account;
    std::uint64_t started;
    std::size_t id;
  };

  // The next `keep` event streams to close, into `streams`: each time the oldest of
  // the account holding the most connections, which then holds one fewer.
  void order_streams(std::vector<std::uint64_t> accounts, std::vector<Stream> open, std::size_t keep) {
    if (open.empty()) return;
    // Connections by account.
    std::sort(accounts.begin(), accounts.end());
    // Each account's streams, oldest first.
    std::sort(open.begin(), open.end(), [](const Stream& a, const Stream& b) {
      return a.account != b.account ? a.account < b.account : a.started < b.started;
    });
    struct Holder {
      std::size_t held;     // connections
      std::uint64_t account;
      std::size_t next;     // its oldest stream left, in `open`
      std::size_t end;
    };
    std::vector<Holder> holders;
    for (std::size_t i = 0; i < open.size();) {
      std::size_t end = i;
      while (end < open.size() && open[end].account == open[i].account) ++end;
      const auto [first, last] = std::equal_range(accounts.begin(), accounts.end(), open[i].account);
      holders.push_back({static_cast<std::size_t>(last - first), open[i].account, i, end});
      i = end;
    }
    const auto fewer = [](const Holder& a, const Holder& b) {
      return a.held != b.held ? a.held < b.held : a.account > b.account;
    };
    std::make_heap(holders.begin(), holders.end(), fewer);
    std::vector<std::size_t> order;
    while (!holders.empty() && order.size() < keep) {
      std::pop_heap(holders.begin(), holders.end(), fewer);
      Holder& most = holders.back();
      order.push_back(open[most.next++].id);
      --most.held;
      if (most.next == most.end)
        holders.pop_back();
      else
        std::push_heap(holders.begin(), holders.end(), fewer);
    }
    streams.assign(order.rbegin(), order.rend());
  }

  // Closes the connection that progresses least: the one whose last exchange (its
  // accept, or its last answer) completed longest ago, whatever its phase, unless the
  // server works on its request, it is an event stream or it moves at a useful rate.
  // When none of those may close, an event stream: the oldest of the account holding
  // the most connections. False when none may close (or too many are closing already).
  bool make_room() {
    if (closing >= max_closing) return false;
    for (;;) {
      if (candidates.empty() && (streams.empty() || asio::steady_timer::clock_type::now() >= streams_until))
        look_for_candidates();
      if (!candidates.empty()) {
        const auto [settled, id] = candidates.back();
        candidates.pop_back();
        if (close_if(id, [&](const detail::Standing& standing, const detail::Standing::Seen& seen) {
              return seen.settled == settled && standing.closable(seen, asio::steady_timer::clock_type::now());
            }))
          return true;
        continue;
      }
      if (streams.empty()) return false;
      const std::size_t id = streams.back();
      streams.pop_back();
      if (close_if(id, [](const detail::Standing&, const detail::Standing::Seen& seen) {
            return detail::Standing::is_stream(seen);
          }))
        return true;
    }
  }

  // Claims and closes connection `id` when it still stands as `still` judges.
  template <class Still>
  bool close_if(std::size_t id, Still still) {
    const auto it = connections.find(id);
    if (it == connections.end() || it->second.closing) return false;
    auto& standing = it->second.connection->standing();
    const auto seen = standing.seen();
    if (!still(standing, seen) || !standing.claim(seen)) return false;
    it->second.closing = true;
    ++closing;
    it->second.connection->abort();
    return true;
  }

  // A connection's socket, and so its coroutine, belongs to one loop: its own thread
  // serialises it. Without a set of loops, a strand does.
  asio::any_io_executor connection_executor() {
    if (executors.loops) return executors.loops->next();
    return asio::make_strand(executors.io);
  }

  asio::awaitable<common::Status> accept_loop() {
    while (!stopping) {
      // Memory short for a connection: it is closed (its socket goes with the frame's
      // unwinding) and accepting goes on after a pause.
      bool short_of_memory = false;
      try {
        common::Status accepted = co_await accept_one();  // not in the if: see the g++ 12 notes
        if (!accepted) co_return accepted;
      } catch (const std::bad_alloc&) {
        short_of_memory = true;
      }
      if (short_of_memory) {
        if (auto held = accept_failures.admit(LogThrottle::Clock::now()))
          warn_throttled("accept failed", {"error", "out of memory"}, *held);
        asio::steady_timer pause(strand, 100ms);
        co_await pause.async_wait(tuple_awaitable);
      }
    }
    co_return common::Status{};
  }

  // Accepts one connection and starts it; an error ends accepting.
  asio::awaitable<common::Status> accept_one() {
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor(), tuple_awaitable);
    if (stopping) co_return common::Status{};
    if (ec) {
      if (is_transient(ec)) {
        if (auto held = accept_failures.admit(LogThrottle::Clock::now()))
          warn_throttled("accept failed", {"error", ec.message()}, *held);
        asio::steady_timer pause(strand, 100ms);
        co_await pause.async_wait(tuple_awaitable);
        co_return common::Status{};
      }
      co_return common::fail(ec.message());
    }
    boost::system::error_code ignored;
    if (connections.size() - closing >= max_connections) {
      if (make_room()) {
        if (auto held = made_room.admit(LogThrottle::Clock::now()))
          warn_throttled("connection limit reached; closing the connection that progresses least",
                         {"limit", std::to_string(max_connections)}, *held);
      } else {
        // Every connection is busy: taken off the backlog and closed, so that
        // the client learns at once and the backlog never fills with connections
        // nobody will serve.
        socket.close(ignored);
        if (auto held = over_cap.admit(LogThrottle::Clock::now()))
          warn_throttled("connection limit reached; closing new connection",
                         {"limit", std::to_string(max_connections)}, *held);
        co_return common::Status{};
      }
    }
    socket.set_option(tcp::no_delay(true), ignored);
    const std::size_t id = next_id++;
    auto connection = std::make_shared<detail::Connection>(std::move(socket), router, executors.blocking);
    connections.emplace(id, Entry{connection});
    try {
      asio::co_spawn(connection->executor(), connection->run(),
                     [self = shared_from_this(), id](std::exception_ptr failure) {
                       if (failure) {
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           QN_ERROR("quorlan_mcp::web", "connection failed", {"error", e.what()});
                         } catch (...) {
                         }
                       }
                       asio::post(self->strand, [self, id] { self->ended(id); });
                     });
    } catch (const std::bad_alloc&) {
      connections.erase(id);  // never started
      throw;
    }
    co_return common::Status{};
  }

  // Until every connection has ended or the time point has passed; true when none is left.
  asio::awaitable<bool> wait_drained(asio::steady_timer::time_point until) {
    while (!connections.empty() && asio::steady_timer::clock_type::now() < until) {
      drained.expires_at(until);
      co_await drained.async_wait(tuple_awaitable);
    }
    co_return connections.empty();
  }

  // Until every connection has ended; at the deadline the ones left are closed.
  asio::awaitable<void> drain() {
    if (co_await wait_drained(asio::steady_timer::clock_type::now() + drain_deadline)) co_return;
    QN_WARN("quorlan_mcp::web", "stop deadline passed; closing open connections",
            {"connections", std::to_string(connections.size())});
    for (auto& [id, entry] : connections) entry.connection->abort();
    (void)co_await wait_drained(asio::steady_timer::clock_type::now() + kAbortGrace);
  }

  // Accepts until stopped, then drains. Spawned on the strand: a coroutine resumes on
  // the executor it was spawned on, so the table and the timer are never touched
  // concurrently with ended() and stop().
  asio::awaitable<common::Status> run() {
    auto self = shared_from_this();
    auto outcome = co_await accept_loop();
    stop();
    co_await drain();
    co_return outcome;
  }
};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

asio::awaitable<common::Result<std::unique_ptr<Server>>> Server::bind(Executors executors, std::string bind_addr,
                                                                      std::shared_ptr<const Router> router,
                                                                      ServerOptions options) {
  auto parts = split_host_port(bind_addr);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // Name lookup blocks: it runs on the blocking pool.
  auto resolved = co_await asio::co_spawn(executors.blocking, resolve(parts->first, parts->second), asio::use_awaitable);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto state = std::make_shared<State>(std::move(executors), std::move(router), options);
  co_await asio::post(state->strand, asio::use_awaitable);
  std::optional<common::Error> last = common::Error("could not resolve to any address");
  for (const auto& entry : *resolved) {
    boost::system::error_code ec;
    tcp::acceptor& acceptor = state->acceptor;
    acceptor.close(ec);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      last.reset();
      break;
    }
    last = common::Error(ec.message());
    acceptor.close(ec);
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<common::Status> Server::serve(asio::awaitable<void> shutdown) {
  auto state = state_;
  std::weak_ptr<State> weak = state;
  asio::co_spawn(state->strand, std::move(shutdown), [weak](std::exception_ptr) {
    if (auto s = weak.lock()) asio::post(s->strand, [s] { s->stop(); });
  });
  co_return co_await asio::co_spawn(state->strand, state->run(), asio::use_awaitable);
}

void Server::stop() {
  asio::post(state_->strand, [s = state_] { s->stop(); });
}

}  // namespace quorlan_mcp::web::http

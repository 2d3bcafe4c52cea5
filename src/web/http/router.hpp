#pragma once
// The service's routes and layers. Routes match exact paths and one method each;
// handlers are plain synchronous functions, run on the blocking pool, or, for a route
// that waits on another service, coroutines run on the connection's event loop once
// they hold a place on a work lane (a full lane answers 503).
//
//   Router r;
//   r.get("/healthz", [](const Request&) { return healthz(); });
//   r.get("/callback", callback, lane);  // callback(request, blocking) is a Task
//   r.mount("/mcp", endpoint, guard);  // "/mcp", "/mcp/" and "/mcp/...", every method
//
// Outside the routes: no route for the path gives 404 with an empty body; a route
// with another method gives 405 with Allow (a GET route also answers HEAD, without
// a body, and its Allow is "GET,HEAD"). Before any route, a request with two Host
// headers, or an HTTP/1.1 request without one, gets 400 (empty, or the mount's own
// answer under a mounted path). The layers: request bodies above the body
// limit of routes with a handler are not read (form and JSON extraction answer 413);
// a mounted endpoint reads its body itself, under its own limit; a large body takes
// room in the payload budget as its bytes come, waiting briefly when there is none
// (none in time: 503 with Retry-After); a body whose framing is broken is answered
// 400, and one that stops sending is ended (BodyPace); a request refused before its handler or
// endpoint (404, 405, 400, a preflight, the mount's guard) has its body left unread,
// and the connection closes after the answer, unless the whole body came with the
// head; each request is traced at debug level, and CORS answers preflights and marks
// every response. A new connection closes when its first request has not started
// within the first-request time; a kept-alive one waits longer for its next.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/memory_budget.hpp"
#include "common/task.hpp"
#include "common/work_lane.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::common {
class Spool;  // common/spool.hpp
}  // namespace quorlan_mcp::common

namespace quorlan_mcp::web::http {

class StreamEndpoint;  // web/http/stream.hpp

using Handler = std::function<Response(const Request&)>;

// The handler of a route that waits on another service: a coroutine that holds no
// thread while it waits. Its blocking work (the store) goes to `blocking`, the pool
// of the synchronous handlers, through common::call_on; never onto the event loop.
using AsyncHandler = std::function<common::Task<Response>(const Request&, boost::asio::any_io_executor blocking)>;

// Runs before a mounted endpoint, on the blocking pool. Returns a response to answer
// in place of the endpoint, or nullopt to go on (it may attach extensions first).
using Middleware = std::function<std::optional<Response>(Request&)>;

// What is wrong with a request's Host header.
enum class HostFault { Missing, Repeated };
// How a mounted endpoint answers a request refused for its Host header.
using HostRefusal = std::function<Response(HostFault)>;

inline constexpr std::size_t kDefaultBodyLimit = 4194304;

// The limit for routes whose bodies are small by nature (OAuth, sign-in, admin forms).
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;
// The answer (503, with Retry-After) to a large body the payload budget has no room for.
inline constexpr std::string_view kBodyBusyText =
    "Service Unavailable: the server is busy with other large requests; try again shortly";
inline constexpr std::string_view kBodyBusyRetryAfter = "2";
// The answer (503, with Retry-After) to a large body the spool cannot take.
inline constexpr std::string_view kBodySpoolText =
    "Service Unavailable: the server has no room to store the request body; try again shortly";

// How long a request body may take. Each read of its bytes waits at most `read_gap`
// (a body that stops sending, after a burst too, is ended) and the whole body at most
// `whole`; over each `rate_window` spent waiting for its bytes it must send at least
// `min_rate` bytes a second (a trickle is ended too). An ended body gets no answer:
// its room goes back and its connection closes.
struct BodyPace {
  std::chrono::milliseconds read_gap{5000};
  std::chrono::milliseconds whole{60000};
  std::chrono::milliseconds rate_window{5000};
  std::size_t min_rate = 240;  // bytes a second
};

// How long a new connection may wait before its first request starts; a kept-alive
// connection waits longer between requests.
inline constexpr std::chrono::milliseconds kFirstRequestTime{10000};

// The answer of an asynchronous route whose lane is full.
inline constexpr std::string_view kLaneBusyText = "Service Unavailable: the server is busy; try again shortly";

// The CORS layer: any origin, no credentials. A preflight (OPTIONS with
// Access-Control-Request-Method) is answered 200 with Access-Control-Allow-Origin,
// -Methods, -Headers and Vary; every other response gets Access-Control-Allow-Origin
// and Vary.
struct Cors {
  std::string allow_methods = "GET,POST,OPTIONS";
  std::string allow_headers = "authorization,content-type";
  std::string vary = "origin, access-control-request-method, access-control-request-headers";
};

class Router {
 public:
  // A synchronous route: the handler runs on the blocking pool.
  Router& get(std::string path, Handler handler);
  Router& post(std::string path, Handler handler);
  // An asynchronous route: the handler runs on the connection's event loop once it
  // holds a place on `lane` (null: no bound).
  Router& get(std::string path, AsyncHandler handler, std::shared_ptr<common::WorkLane> lane);
  Router& post(std::string path, AsyncHandler handler, std::shared_ptr<common::WorkLane> lane);
  // `prefix` itself, prefix + "/" and every path below it, all methods.
  // `refusal` answers a bad Host header below the prefix (empty: 400 without a body).
  Router& mount(std::string prefix, std::shared_ptr<StreamEndpoint> endpoint, Middleware guard = {},
                HostRefusal refusal = {});

  // The body limit of the routes with a handler.
  Router& body_limit(std::size_t bytes);
  Router& cors(Cors cors);
  // The budget that bodies take room in as their bytes come, until their request is
  // done (a mounted endpoint's for the owner it names, a route's for callers without an
  // account); null: not bounded.
  Router& payload_budget(std::shared_ptr<common::MemoryBudget> budget);
  // Where large bodies of mounted endpoints wait (read_whole_body); null: in memory.
  Router& spool(std::shared_ptr<common::Spool> spool) {
    spool_ = std::move(spool);
    return *this;
  }
  const std::shared_ptr<common::Spool>& spool() const { return spool_; }
  Router& body_pace(BodyPace pace) {
    body_pace_ = pace;
    return *this;
  }

  std::size_t body_limit() const { return body_limit_; }
  common::MemoryBudget* payload_budget() const { return payload_budget_.get(); }
  const std::optional<Cors>& cors() const { return cors_; }
  const BodyPace& body_pace() const { return body_pace_; }
  Router& first_request_time(std::chrono::milliseconds time) {
    first_request_time_ = time;
    return *this;
  }
  std::chrono::milliseconds first_request_time() const { return first_request_time_; }

  // How a request head is to be served.
  struct Route {
    enum class Kind { Handle, Mount, Preflight, NotFound, MethodNotAllowed, BadHost } kind = Kind::NotFound;
    const Handler* handler = nullptr;             // Kind::Handle, a synchronous route
    const AsyncHandler* async_handler = nullptr;  // Kind::Handle, an asynchronous route
    common::WorkLane* lane = nullptr;             // of an asynchronous route, may be null
    bool head = false;                            // a HEAD served by a GET route: drop the body
    std::shared_ptr<StreamEndpoint> endpoint;     // Kind::Mount
    const Middleware* guard = nullptr;            // Kind::Mount, may be empty
    std::string allow;                            // Kind::MethodNotAllowed
    HostFault host_fault = HostFault::Missing;    // Kind::BadHost
    const HostRefusal* host_refusal = nullptr;    // Kind::BadHost under a mount, may be empty
  };
  Route route(const Request& request) const;

  // The answer of a route that is not a handler or mount (preflight, 404, 405, 400).
  Response answer_without_handler(const Route& route) const;
  // Adds the CORS layer's headers to a response (when CORS is on).
  void finish(Response& response) const;
  // Tells every mounted endpoint that the server is stopping.
  void stop_endpoints() const;

  // The answer of an asynchronous route, on the caller's event loop: waits for a place
  // on the route's lane (a full one: 503 with kLaneBusyText), then runs the handler,
  // which holds the place until it ends.
  static common::Task<Response> serve_async(const Route& route, const Request& request,
                                            boost::asio::any_io_executor blocking);

  // Serves one whole request synchronously, layers included; a mounted path answers
  // 404 here. An asynchronous route runs on an event loop of its own on the calling
  // thread, which also does its blocking work. For tests and tools that do not need
  // the network.
  Response handle(Request request) const;

 private:
  struct Entry {
    std::string path;
    std::string method;
    Handler handler;             // a synchronous route
    AsyncHandler async_handler;  // an asynchronous route
    std::shared_ptr<common::WorkLane> lane;
  };
  struct Mount {
    std::string prefix;
    std::shared_ptr<StreamEndpoint> endpoint;
    Middleware guard;
    HostRefusal host_refusal;
  };
  const Mount* mount_for(std::string_view path) const;
  std::vector<Entry> routes_;
  std::vector<Mount> mounts_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::optional<Cors> cors_;
  std::shared_ptr<common::MemoryBudget> payload_budget_;
  std::shared_ptr<common::Spool> spool_;
  BodyPace body_pace_;
  std::chrono::milliseconds first_request_time_ = kFirstRequestTime;
};

}  // namespace quorlan_mcp::web::http

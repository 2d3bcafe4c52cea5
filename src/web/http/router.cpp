/*
 * Collects routes, mounts and settings through chained builder calls, then serves requests by
 * classifying each one in route() and answering it in handle(). route() checks in a fixed order:
 * Host header faults first, then a CORS preflight, then mounted prefixes, then exact path and
 * method matches, ending in 405 or 404. handle() applies the body limit only to matched routes,
 * runs a plain handler directly or an asynchronous one to its end, and finish() adds the CORS
 * headers to every answer, errors included.
 */
#include "web/http/router.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "web/http/stream.hpp"

namespace quorlan_mcp::web::http {

namespace asio = boost::asio;

Router& Router::get(std::string path, Handler handler) {
  routes_.push_back({std::move(path), "GET", std::move(handler), {}, nullptr});
  return *this;
}

Router& Router::post(std::string path, Handler handler) {
  routes_.push_back({std::move(path), "POST", std::move(handler), {}, nullptr});
  return *this;
}

Router& Router::get(std::string path, AsyncHandler handler, std::shared_ptr<common::WorkLane> lane) {
  routes_.push_back({std::move(path), "GET", {}, std::move(handler), std::move(lane)});
  return *this;
}

Router& Router::post(std::string path, AsyncHandler handler, std::shared_ptr<common::WorkLane> lane) {
  routes_.push_back({std::move(path), "POST", {}, std::move(handler), std::move(lane)});
  return *this;
}

Router& Router::mount(std::string prefix, std::shared_ptr<StreamEndpoint> endpoint, Middleware guard,
                      HostRefusal refusal) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  mounts_.push_back({std::move(prefix), std::move(endpoint), std::move(guard), std::move(refusal)});
  return *this;
}

Router& Router::payload_budget(std::shared_ptr<common::MemoryBudget> budget) {
  payload_budget_ = std::move(budget);
  return *this;
}

Router& Router::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

Router& Router::cors(Cors cors) {
  cors_ = std::move(cors);
  return *this;
}

namespace {

// Runs an asynchronous route to its end on an event loop of its own, on the calling
// thread; the loop also stands in for the blocking pool.
Response run_to_end(const Router::Route& route, const Request& request) {
  // The loop's own executor is passed as the blocking executor, so any blocking work of the
  // handler runs on this thread too.
  asio::io_context loop;
  std::exception_ptr failure;
  Response response;
  asio::co_spawn(loop, Router::serve_async(route, request, loop.get_executor()),
                 [&](std::exception_ptr e, Response answer) {
                   failure = e;
                   response = std::move(answer);
                 });
  // run() returns once the spawned coroutine has finished and no work is left on the loop.
  loop.run();
  // An exception thrown by the handler is caught by the completion handler and rethrown here, in
  // the caller's frame.
  if (failure) std::rethrow_exception(failure);
  return response;
}

// HTTP/1.1 asks for exactly one Host header; earlier versions for at most one.
std::optional<HostFault> host_fault(const Request& request) {
  // Two Host headers are refused whatever the version; HTTP/1.0 may omit the header.
  const auto hosts = request.headers.get_all("host");
  if (hosts.size() > 1) return HostFault::Repeated;
  if (hosts.empty() && request.version >= 11) return HostFault::Missing;
  return std::nullopt;
}

}  // namespace

const Router::Mount* Router::mount_for(std::string_view path) const {
  for (const auto& m : mounts_)
    if (path == m.prefix || (path.starts_with(m.prefix) && path.size() > m.prefix.size() && path[m.prefix.size()] == '/'))
      return &m;
  return nullptr;
}

Router::Route Router::route(const Request& request) const {
  Route out;
  // Host faults are checked before anything else, so even a preflight or a mounted path with a bad
  // Host is refused.
  if (const auto fault = host_fault(request)) {
    out.kind = Route::Kind::BadHost;
    out.host_fault = *fault;
    // A mount's own refusal answers bad-host requests under its prefix; the pointer refers into
    // mounts_ and stays valid while the router lives.
    if (const Mount* m = mount_for(request.path); m && m->host_refusal) out.host_refusal = &m->host_refusal;
    return out;
  }
  // A preflight is recognised only when CORS is configured; a plain OPTIONS, without the
  // request-method header, goes on to normal routing.
  if (cors_ && request.method == "OPTIONS" && request.headers.contains("access-control-request-method")) {
    out.kind = Route::Kind::Preflight;
    return out;
  }
  if (const Mount* m = mount_for(request.path)) {
    out.kind = Route::Kind::Mount;
    out.endpoint = m->endpoint;
    out.guard = m->guard ? &m->guard : nullptr;
    return out;
  }
  bool path_known = false;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    path_known = true;
    // A GET route also answers HEAD; handle() then drops the body.
    if (r.method == request.method || (r.method == "GET" && request.method == "HEAD")) {
      out.kind = Route::Kind::Handle;
      if (r.async_handler)
        out.async_handler = &r.async_handler;
      else
        out.handler = &r.handler;
      out.lane = r.lane.get();
      out.head = request.method == "HEAD";
      return out;
    }
    // Methods of the routes for this path that did not match build the Allow value: GET and POST
    // routes on "/a" with a PUT request give "GET,HEAD,POST" and a 405.
    if (!out.allow.empty()) out.allow += ',';
    out.allow += r.method == "GET" ? "GET,HEAD" : r.method;
  }
  out.kind = path_known ? Route::Kind::MethodNotAllowed : Route::Kind::NotFound;
  return out;
}

Response Router::answer_without_handler(const Route& route) const {
  switch (route.kind) {
    case Route::Kind::Preflight: {
      Response r = Response::empty(200);
      if (cors_) {
        r.headers.set("Access-Control-Allow-Methods", cors_->allow_methods);
        r.headers.set("Access-Control-Allow-Headers", cors_->allow_headers);
      }
      return r;
    }
    case Route::Kind::MethodNotAllowed: {
      Response r = Response::empty(405);
      r.headers.set("Allow", route.allow);
      return r;
    }
    case Route::Kind::BadHost:
      // Without a refusal from a mount, a bad Host gets an empty 400.
      return route.host_refusal ? (*route.host_refusal)(route.host_fault) : Response::empty(400);
    default:
      // NotFound lands here as an empty 404.
      return Response::empty(404);
  }
}

void Router::finish(Response& response) const {
  if (!cors_) return;
  // Set, not added, so a handler's own values for these headers are replaced.
  response.headers.set("Access-Control-Allow-Origin", "*");
  response.headers.set("Vary", cors_->vary);
}

common::Task<Response> Router::serve_async(const Route& route, const Request& request,
                                           asio::any_io_executor blocking) {
  // Without a lane the handler runs at once.
  if (!route.lane) co_return co_await (*route.async_handler)(request, std::move(blocking));
  // The callers of a route share one turn on the lane: they have not signed in yet.
  const auto place = co_await route.lane->enter(request.path);
  // An empty result from enter() answers 503 with the lane-busy text instead of running the
  // handler.
  if (!place) co_return Response::text(503, std::string(kLaneBusyText));
  co_return co_await (*route.async_handler)(request, std::move(blocking));
}

void Router::stop_endpoints() const {
  // Each mounted endpoint is stopped in mount order.
  for (const auto& m : mounts_) m.endpoint->stop();
}

Response Router::handle(Request request) const {
  const Route r = route(request);
  Response response;
  if (r.kind == Route::Kind::Handle) {
    // An oversized body is dropped and flagged rather than refused here: form and JSON extraction
    // then answer 413, while a handler reading the body directly sees it empty.
    if (request.body.size() > body_limit_) {
      request.body.clear();
      request.body_over_limit = true;
    }
    // An asynchronous route blocks this call on a private event loop until its response is ready.
    response = r.async_handler ? run_to_end(r, request) : (*r.handler)(request);
    // Headers, Content-Type included, are kept for HEAD; only the body goes.
    if (r.head) response.body.clear();
  } else if (r.kind == Route::Kind::Mount) {
    // This synchronous path does not serve mounted endpoints, so a request routed to a mount gets
    // an empty 404 here.
    response = Response::empty(404);
  } else {
    response = answer_without_handler(r);
  }
  finish(response);
  return response;
}

}  // namespace quorlan_mcp::web::http

#include "web/mcp_mount/endpoint.hpp"

#include <exception>
#include <stdexcept>
#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/call_on.hpp"
#include "common/loop_set.hpp"
#include "common/url.hpp"
#include "mcp/call_context.hpp"
#include "mcp/streamable_http_service.hpp"
#include "web/http/stream.hpp"
#include "web/mcp_mount/bearer_auth.hpp"
#include "web/oauth_ostrum/user_client.hpp"

namespace quorlan_mcp::web::mcp_mount {
namespace {

namespace asio = boost::asio;

mcp::StreamableHttpConfig service_config(const AppState& state) {
  mcp::StreamableHttpConfig config;
  config.allowed_hosts = allowed_hosts(state.public_base_url);
  config.allowed_origins = {state.public_base_url};
  config.keep_alive = std::chrono::seconds(15);
  config.retry = std::chrono::seconds(3);
  return config;
}

// The authority of an absolute-form request target ("http://host:port/mcp").
std::string target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with("/")) return {};
  target.remove_prefix(scheme_end + 3);
  return std::string(target.substr(0, target.find_first_of("/?#")));
}

mcp::McpHttpRequest to_mcp_request(const http::Request& request, std::string body) {
  mcp::McpHttpRequest out;
  out.method = request.method;
  out.authority = target_authority(request.target);
  for (const auto& [name, value] : request.headers) out.headers.emplace_back(name, value);
  out.body = std::move(body);
  if (const auto* principal = request.extensions.get<Principal>()) {
    out.auth = std::make_shared<const mcp::AuthInfo>(*principal);
    out.owner = std::to_string(principal->user_id);
  }
  return out;
}

http::Response to_response(mcp::McpHttpResponse& answer) {
  http::Response response = http::Response::empty(static_cast<int>(answer.status));
  for (auto& [name, value] : answer.headers) response.headers.add(std::move(name), std::move(value));
  response.body = std::move(answer.body);
  return response;
}

// The stream's last event written from a spool file, piece by piece: each piece is
// made on the blocking pool while the loop only writes. Its room is held here, never
// given to the connection, until the last piece is written. A piece that cannot
// be made ends the connection without the end of the body, so the client never takes
// a cut answer for a whole one.
asio::awaitable<void> pump_spooled(mcp::EventPiece piece, http::Exchange& exchange) {
  const auto room = std::move(piece.room);
  auto answer = std::move(piece.spooled);
  if (!piece.unsent().empty()) {
    const common::Status opened = co_await exchange.write(piece.unsent());
    if (!opened) co_return;
  }
  // Named first: see the g++ 12 notes on temporaries inside co_await.
  const auto make_piece = [answer] { return answer->next(); };
  while (!answer->done()) {
    auto next = co_await common::call_on(exchange.blocking(), make_piece);
    if (!next) throw std::runtime_error("an answer could not be read from its spool file: " + next.error().full_text());
    if (answer->done()) {
      (void)co_await exchange.finish(*next);
      co_return;
    }
    const common::Status written = co_await exchange.write(*next);
    if (!written) co_return;
  }
  (void)co_await exchange.finish();
}

// Copies the event stream to the client until it ends or the client goes; the last
// piece goes out with the end of the body.
asio::awaitable<void> pump(mcp::EventSource& events, http::Exchange& exchange) {
  while (auto piece = co_await events.next()) {
    if (piece->spooled) {
      co_await pump_spooled(std::move(*piece), exchange);
      co_return;
    }
    exchange.hold_answer(std::move(piece->room));
    if (piece->last) {
      (void)co_await exchange.finish(piece->unsent());
      co_return;
    }
    if (!co_await exchange.write(piece->unsent())) co_return;
  }
  (void)co_await exchange.finish();
}

// Runs one side of a race and hands back its failure instead of throwing it: a side of
// Asio's || that throws leaves the race to the other side.
asio::awaitable<std::exception_ptr> failure_of(asio::awaitable<void> side) {
  try {
    co_await std::move(side);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

class McpEndpoint final : public http::StreamEndpoint {
 public:
  explicit McpEndpoint(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

  asio::awaitable<void> serve(http::Exchange& exchange) override {
    co_await serve_request(exchange);
  }

  // Ends every session, and with them the standalone event streams; answers in
  // flight still go out.
  void stop() override {
    std::shared_ptr<mcp::StreamableHttpService> service;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      service = service_;
    }
    if (service) service->close_all();
  }

 private:
  // Serves one request.
  asio::awaitable<void> serve_request(http::Exchange& exchange) {
    using namespace asio::experimental::awaitable_operators;
    auto service = service_for(exchange);
    // The bearer check has admitted the request: its body takes room as the user's.
    const auto* principal = exchange.request().extensions.get<Principal>();
    if (principal) exchange.signed_in(static_cast<std::uint64_t>(principal->user_id));
    std::string owner = principal ? mcp::payload_owner(principal->user_id) : std::string();
    auto body = co_await exchange.read_whole_body(service->config().body_limit, std::move(owner));
    if (!body) {
      co_await exchange.respond(http::Response::text(413, "Payload Too Large"));
      co_return;
    }
    auto request = to_mcp_request(exchange.request(), std::move(body->text));
    request.mapped_owner = std::move(body->owner);
    request.mapped_body = body->mapped;
    request.loop = loop_of(exchange);
    auto answer = co_await service->serve(std::move(request));
    if (!answer.events) {
      co_await exchange.respond(to_response(answer));
      co_return;
    }
    auto events = std::move(answer.events);
    if (answer.standalone) exchange.event_stream();
    http::Response head = to_response(answer);
    if (!co_await exchange.start_stream(head.status, std::move(head.headers))) co_return;
    // Named first: see the g++ 12 notes on temporaries inside co_await.
    auto pumped = failure_of(pump(*events, exchange));
    auto gone = failure_of(exchange.client_gone());
    auto ended = co_await (std::move(pumped) || std::move(gone));
    events.reset();  // a stream the client left is finished by the connection
    // A failure on either side ends the exchange: the connection ends the stream.
    if (auto failure = std::visit([](std::exception_ptr& side) { return side; }, ended))
      std::rethrow_exception(failure);
  }

  // The loop the connection runs on: its executor, or the one under its strand (a
  // session must not be tied to the strand of the connection that opened it).
  static asio::any_io_executor loop_of(http::Exchange& exchange) { return common::without_strand(exchange.executor()); }

  // The service is made with the first request, on the executors of the server.
  std::shared_ptr<mcp::StreamableHttpService> service_for(http::Exchange& exchange) {
    std::lock_guard lock(mutex_);
    if (service_) return service_;
    asio::any_io_executor io = loop_of(exchange);
    auto factory = [state = state_, blocking = exchange.blocking()]() -> mcp::RequestHandler {
      return server::request_handler(mcp_session_factory(state, blocking));
    };
    service_ = mcp::StreamableHttpService::create(service_config(*state_), std::move(factory), std::move(io),
                                                  exchange.blocking(), state_->outbound);
    if (stopped_) service_->close_all();
    return service_;
  }

  std::shared_ptr<const AppState> state_;
  std::mutex mutex_;
  std::shared_ptr<mcp::StreamableHttpService> service_;
  bool stopped_ = false;
};

}  // namespace

std::vector<std::string> allowed_hosts(std::string_view public_base_url) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  const auto parsed = url::parse(public_base_url);
  if (!parsed || !parsed->host || parsed->host->empty()) return hosts;
  hosts.push_back(parsed->host_port());  // the port only when it is not the scheme's default
  return hosts;
}

server::Server mcp_session_factory(std::shared_ptr<const AppState> state, boost::asio::any_io_executor blocking) {
  auto payloads = state->payloads;
  auto spool = state->spool;
  return server::Server(oauth_ostrum::user_client_resolver(std::move(state), blocking), blocking, std::move(payloads),
                        std::move(spool));
}

McpMount mcp_mount(std::shared_ptr<const AppState> state) {
  McpMount mount;
  mount.endpoint = std::make_shared<McpEndpoint>(state);
  mount.guard = [state](http::Request& request) { return require_bearer(*state, request); };
  // The texts of the endpoint's own Host check.
  mount.host_refusal = [](http::HostFault fault) {
    return http::Response::text(
        400, fault == http::HostFault::Missing ? "Bad Request: missing Host header" : "Bad Request: Invalid Host header");
  };
  return mount;
}

}  // namespace quorlan_mcp::web::mcp_mount

/*
 * Builds the common error and redirect answers shared by handlers. The 500 helpers log through
 * log_failure first, then turn out-of-memory failures into a retryable 503 through
 * out_of_memory_answer. append_query_params adds up to two pairs to a redirect URI, on the parsed
 * URL when it parses and on raw text otherwise.
 */
#include "web/responses.hpp"

#include "common/json/value.hpp"
#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/url.hpp"
#include "web/http/router.hpp"
#include "web/templates.hpp"

namespace quorlan_mcp::web {
namespace {

// Seconds a client waits before it tries again after a shortage of memory.
constexpr std::string_view kOutOfMemoryRetryAfter = "2";

}  // namespace

http::Response bad_request(std::string_view message) {
  return http::Response::text(400, "Bad Request: " + std::string(message));
}

void log_failure(std::string_view target, std::string_view context, const common::Error& error) {
  // More than one entry in the chain means there are causes beneath the outer message.
  if (error.chain().size() > 1)
    QN_ERROR(target, context, {"error", error.message()}, {"cause", error.causes_text()});
  else
    QN_ERROR(target, context, {"error", error.message()});
}

std::optional<http::Response> out_of_memory_answer(const common::Error& error) {
  if (!error.is_out_of_memory()) return std::nullopt;
  // The same busy text the router's lane uses, with a short Retry-After.
  auto busy = http::Response::text(503, std::string(http::kLaneBusyText));
  busy.headers.add("Retry-After", std::string(kOutOfMemoryRetryAfter));
  return busy;
}

http::Response internal_error(std::string_view context, const common::Error& error) {
  log_failure("quorlan_mcp::web::oauth_as", context, error);
  // Logged in full even when the answer becomes a 503.
  if (auto busy = out_of_memory_answer(error)) return std::move(*busy);
  return http::Response::text(500, "Internal Server Error");
}

http::Response html_internal_error(std::string_view context, const common::Error& error) {
  log_failure("quorlan_mcp::web::admin", context, error);
  if (auto busy = out_of_memory_answer(error)) return std::move(*busy);
  return html_page(500, "Internal Server Error");
}

http::Response oauth_error(std::string_view error, std::string_view description) {
  json::Value body = json::Value::object();
  body["error"] = std::string(error);
  body["error_description"] = std::string(description);
  return http::Response::json(400, json::to_compact(body));
}

http::Response redirect_with_error(std::string_view redirect_uri, std::string_view error,
                                   const std::optional<std::string>& state) {
  // The second slot stays empty unless state is given; empty slots are skipped when appending.
  std::array<QuerySlot, 2> pairs{QuerySlot{{"error", std::string(error)}}, QuerySlot{}};
  if (state) pairs[1] = QuerySlot{{"state", *state}};
  return http::Response::found(append_query_params(redirect_uri, pairs));
}

std::string append_query_params(std::string_view uri, const std::array<QuerySlot, 2>& pairs) {
  if (auto parsed = url::parse(uri)) {
    std::string query = parsed->query.value_or("");
    for (const auto& slot : pairs) {
      if (!slot) continue;
      if (!query.empty()) query += '&';
      query += percent::form_encode(slot->first) + "=" + percent::form_encode(slot->second);
    }
    parsed->query = std::move(query);
    return parsed->serialize();
  }
  std::string out(uri);
  bool first = true;
  for (const auto& slot : pairs) {
    if (!slot) continue;
    // The first pair gets "?" unless the text already has one, then "&"; later pairs get "&".
    out += first ? (uri.find('?') != std::string_view::npos ? "&" : "?") : "&";
    first = false;
    out += percent_encode_unreserved(slot->first) + "=" + percent_encode_unreserved(slot->second);
  }
  return out;
}

std::string percent_encode_unreserved(std::string_view text) { return percent::encode_unreserved(text); }

}  // namespace quorlan_mcp::web

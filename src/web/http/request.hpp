#pragma once
// One HTTP request as the handlers see it: head, whole body, and typed extensions
// that layers attach (the bearer check's Principal).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "web/http/headers.hpp"

namespace quorlan_mcp::web::http {

// Values attached to a request, one per type. Copies share the (immutable) values.
class Extensions {
 public:
  // Stores `value`, replacing an earlier value of the same type.
  template <class T>
  void insert(T value) {
    items_[std::type_index(typeid(T))] = std::make_shared<const T>(std::move(value));
  }
  // The value of type T, or nullptr.
  template <class T>
  const T* get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }
  template <class T>
  void remove() {
    items_.erase(std::type_index(typeid(T)));
  }
  std::size_t size() const { return items_.size(); }

 private:
  std::map<std::type_index, std::shared_ptr<const void>> items_;
};

// Decoded application/x-www-form-urlencoded pairs, in order; duplicates kept.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                // as sent, e.g. "GET"
  unsigned version = 11;             // 11 for HTTP/1.1, 10 for HTTP/1.0
  std::string target;                // the raw request target, e.g. "/authorize?x=1"
  std::string path;                  // the target up to "?", not decoded
  std::optional<std::string> query;  // the raw text after "?"; absent without "?"
  Headers headers;
  std::string body;                  // empty for a streamed (mounted) endpoint
  // The body was larger than the service's limit and was not read in full; form and
  // JSON extraction answer 413.
  bool body_over_limit = false;
  Extensions extensions;
  std::string remote;                // the peer as "address:port" (IPv6 without brackets)

  // The decoded query pairs (empty without a query).
  FormPairs query_pairs() const;
  // The first decoded query value of that name.
  std::optional<std::string> query_value(std::string_view name) const;
  // The peer's address without its port ("::1" of "::1:5000"); empty when unknown.
  std::string_view peer_address() const;
};

// Splits a form-urlencoded text at "&" and "=", decoding "+" as a space and
// percent-escapes; invalid UTF-8 in the result is replaced by U+FFFD. Empty pieces
// are skipped; a piece without "=" is a name with an empty value.
FormPairs parse_urlencoded(std::string_view text);

}  // namespace quorlan_mcp::web::http

#include "mcp/jsonrpc.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>

#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

std::unexpected<Rejected> reject(json::Value id, std::string why) {
  return std::unexpected(Rejected{std::move(id), McpError::invalid_request("Invalid Request: " + why)});
}

// The bytes of a text held in pieces, in order, as one sequence.
class PieceIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceIterator() = default;
  PieceIterator(std::span<const std::string_view> pieces, std::size_t piece) : pieces_(pieces), piece_(piece) {
    skip_empty();
  }

  reference operator*() const { return pieces_[piece_][at_]; }
  PieceIterator& operator++() {
    if (++at_ == pieces_[piece_].size()) {
      ++piece_;
      at_ = 0;
      skip_empty();
    }
    return *this;
  }
  PieceIterator operator++(int) {
    PieceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const PieceIterator& other) const { return piece_ == other.piece_ && at_ == other.at_; }

 private:
  void skip_empty() {
    while (piece_ < pieces_.size() && pieces_[piece_].empty()) ++piece_;
  }

  std::span<const std::string_view> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
};

// Follows the reader through a message without building it, keeping only what
// decode() would make of the top level: the last value of "id" (keys compared as
// decoded) and whether there is a "method". Stops, with no answer, where the reader
// would fail: past its nesting and value limits, and on a negative zero, which it
// reads as a float.
class IdScan {
 public:
  using Value = json::Value;

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(Value::number_integer_t value) {
    // Only a negative text comes here: "-0" is the reader's -0.0.
    if (value == 0) return scalar(-0.0);
    return scalar(value);
  }
  bool number_unsigned(Value::number_unsigned_t value) { return scalar(value); }
  bool number_float(Value::number_float_t value, const std::string&) { return scalar(value); }
  bool string(std::string& value) { return scalar(std::move(value)); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& key) {
    if (depth_ == 1) key_ = key == "id" ? Key::Id : key == "method" ? Key::Method : Key::Other;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The request's id, after a whole text has been read.
  std::optional<json::Value> id() && {
    if (!method_ || !id_ || !valid_id(*id_)) return std::nullopt;
    return std::move(*id_);
  }

 private:
  enum class Key { Other, Id, Method };

  // Counted as the reader counts values: every scalar, array and object.
  bool count() { return ++values_ <= kMaxMessageValues; }

  bool scalar(Value value) {
    if (!count() || depth_ == 0) return false;  // a bare scalar is no request
    if (depth_ == 1) member(std::move(value));
    return true;
  }
  bool open(bool object) {
    if (!count()) return false;
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1) member(Value::array());  // a container is never a valid id
    return ++depth_ < kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }
  void member(Value value) {
    if (key_ == Key::Id) id_ = std::move(value);
    if (key_ == Key::Method) method_ = true;
  }

  // The reader refuses the 128th level of nesting.
  static constexpr std::size_t kMaxDepth = 128;

  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  Key key_ = Key::Other;
  std::optional<Value> id_;
  bool method_ = false;
};

bool starts_with_mark(PieceIterator at, const PieceIterator& last) {
  for (const char mark : {'\xEF', '\xBB', '\xBF'}) {
    if (at == last || *at != mark) return false;
    ++at;
  }
  return true;
}

// The id of a request: a top-level object with a "method" and a valid "id", read as
// the reader reads it; nullopt when the reader would not find one.
std::optional<json::Value> request_id(std::span<const std::string_view> pieces) {
  const PieceIterator first(pieces, 0);
  const PieceIterator last(pieces, pieces.size());
  // The library skips a byte order mark the reader refuses.
  if (starts_with_mark(first, last)) return std::nullopt;
  IdScan scan;
  if (!json::Value::sax_parse(first, last, &scan)) return std::nullopt;
  return std::move(scan).id();
}

}  // namespace

Rejected unreadable(std::string_view text) { return unreadable(std::span<const std::string_view>(&text, 1)); }

Rejected unreadable(std::span<const std::string_view> pieces) {
  std::optional<json::Value> id;
  try {
    id = request_id(pieces);
  } catch (const std::exception&) {
    // The id could not be kept either.
  }
  if (id) return Rejected{std::move(*id), McpError::internal("the request could not be read")};
  return Rejected{nullptr, McpError{kParseError, "Parse error: the message could not be read", {}}};
}

std::expected<Message, Rejected> decode_and_release(std::string& text) {
  auto message = decode(text);
  std::string().swap(text);
  return message;
}

namespace {

// Unshares every string of `message` but the direct members of params.arguments.
void keep_shared_arguments_only(json::Value& message) {
  if (!message.is_object()) return json::unshare(message);
  for (auto& [key, member] : message.get_ref<json::Value::object_t&>()) {
    if (key != "params" || !member.is_object()) {
      json::unshare(member);
      continue;
    }
    for (auto& [name, param] : member.get_ref<json::Value::object_t&>()) {
      if (name != "arguments" || !param.is_object()) {
        json::unshare(param);
        continue;
      }
      for (auto& argument : param.get_ref<json::Value::object_t&>())
        if (!json::is_shared_text(argument.second)) json::unshare(argument.second);
    }
  }
}

std::expected<Message, Rejected> decode_parsed(std::expected<json::Value, json::ReadError> parsed);

}  // namespace

std::expected<Message, Rejected> decode(std::string_view text) {
  return decode_parsed(json::parse(text, kMaxMessageValues));
}

std::expected<Message, Rejected> decode_shared(std::string_view text, const json::SharedSource& source) {
  auto parsed = json::parse(text, kMaxMessageValues, source);
  if (parsed) keep_shared_arguments_only(*parsed);
  return decode_parsed(std::move(parsed));
}

namespace {

std::expected<Message, Rejected> decode_parsed(std::expected<json::Value, json::ReadError> parsed) {
  if (!parsed)
    return std::unexpected(Rejected{nullptr, McpError{kParseError, "Parse error: " + parsed.error().to_string(), {}}});
  json::Value& message = *parsed;
  if (!message.is_object()) return reject(nullptr, "a message must be a JSON object");

  json::Value id = nullptr;
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  if (has_id && valid_id(*id_it)) id = *id_it;

  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return reject(id, "\"jsonrpc\" must be \"2.0\"");
  if (has_id && !valid_id(*id_it)) return reject(nullptr, "\"id\" must be a string or an integer");

  const auto method_it = message.find("method");
  if (method_it != message.end()) {
    if (!method_it->is_string()) return reject(id, "\"method\" must be a string");
    json::Value params = nullptr;
    if (const auto p = message.find("params"); p != message.end() && !p->is_null()) {
      if (!p->is_object()) return reject(id, "\"params\" must be an object");
      params = std::move(*p);
    }
    std::string method = method_it->get<std::string>();
    if (has_id) return Request{std::move(id), std::move(method), std::move(params)};
    return Notification{std::move(method), std::move(params)};
  }
  if (has_id && (message.contains("result") || message.contains("error"))) return Response{std::move(id)};
  return reject(id, "neither a request, a notification nor a response");
}

}  // namespace

json::Value result_message(const json::Value& id, json::Value result) {
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

json::Value error_message(const json::Value& id, const McpError& error) {
  json::Value body = json::Value::object();
  body["code"] = error.code;
  body["message"] = error.message;
  if (error.data) body["data"] = *error.data;
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(body);
  return out;
}

}  // namespace quorlan_mcp::mcp

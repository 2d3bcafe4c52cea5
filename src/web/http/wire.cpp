/*
 * Converts a parsed Beast request head into the framework's Request, settles how its body is
 * framed and which HTTP/1.x minor versions pass, and builds answer heads. A request goes through
 * to_request and then request_framing once. An answer goes out either whole through to_message, or
 * as stream_head followed by append_chunk pieces and kLastChunk. Both kinds of answer share
 * fill_header, so every answer carries Date and nosniff and follows the same Connection rules.
 */
#include "web/http/wire.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>

namespace quorlan_mcp::web::http::wire {
namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills a caller-owned tm in UTC instead of gmtime's shared static one, so connection
  // loops on different threads can format dates at the same time.
  gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

Request to_request(const bhttp::request_header<>& head, std::string remote) {
  Request r;
  r.method = std::string(head.method_string());
  r.version = head.version();
  r.target = std::string(head.target());
  // For "/a?b=1" the path is "/a" and the query is "b=1". Without '?', q is npos, the path is the
  // whole target and the query is left as it was.
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // An absolute-form target ("http://host/path") routes by its path.
  if (!r.path.starts_with('/')) {
    const std::size_t scheme_end = r.path.find("://");
    if (scheme_end != std::string::npos) {
      const std::size_t slash = r.path.find('/', scheme_end + 3);
      r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
    }
  }
  // Each field is added as its own entry, so repeated names stay separate for get_all.
  for (const auto& field : head) r.headers.add(std::string(field.name_string()), std::string(field.value()));
  r.remote = std::move(remote);
  return r;
}

bool lower_minor_version(boost::asio::mutable_buffer buffered) {
  char* const bytes = static_cast<char*>(buffered.data());
  const std::string_view text(bytes, buffered.size());
  // method SP target SP HTTP-version, all on the first line
  const std::size_t line_end = text.find('\n');
  const std::size_t first_space = text.find(' ');
  if (first_space == std::string_view::npos) return false;
  const std::size_t second_space = text.find(' ', first_space + 1);
  // Both spaces must lie on the first line; a second space found only on a later line means this
  // is no request line.
  if (second_space == std::string_view::npos || second_space > line_end) return false;
  const std::size_t version = second_space + 1;
  // The minor digit sits at version + 7. In "GET / HTTP/1.2", version is 6 and the digit is at 13,
  // so at least 14 bytes must be buffered.
  if (text.size() < version + 8 || text.substr(version, 7) != "HTTP/1.") return false;
  char& minor = bytes[version + 7];
  // Only the digits 2 to 9 are rewritten; "1.0" and "1.1" are left for the parser.
  if (minor < '2' || minor > '9') return false;
  minor = '1';
  return true;
}

Framing request_framing(const Request& request, bool chunked) {
  const auto fields = request.headers.get_all("transfer-encoding");
  // A parser that read chunked framing without any Transfer-Encoding field disagrees with the raw
  // fields, so the request is refused. Otherwise the body is sized by Content-Length, or there is
  // no body.
  if (fields.empty()) return chunked ? Framing::Refused : Framing::Sized;
  // HTTP/1.0 has no Transfer-Encoding: a peer of that version frames the body otherwise.
  if (request.version < 11 || !chunked || request.headers.contains("content-length")) return Framing::Refused;
  std::size_t codings = 0;
  for (std::string_view field : fields) {
    while (!field.empty()) {
      const std::size_t comma = field.find(',');
      std::string_view coding = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;  // an empty list element
      if (!same_name(coding, "chunked")) return Framing::Refused;
      ++codings;
    }
  }
  // "chunked" counts 1 and gives Chunked. "chunked, chunked" counts 2 and ", ," counts 0, so both
  // are refused. "gzip, chunked" is refused already at gzip.
  return codings == 1 ? Framing::Chunked : Framing::Refused;
}

void fill_header(bhttp::response_header<>& out, int status, const Headers& headers, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(static_cast<unsigned>(status));
  if (const auto reason = reason_phrase(status); !reason.empty()) out.reason(reason);
  for (const auto& [name, value] : headers)
    if (is_valid_header_value(value) && !same_name(name, "content-length") && !same_name(name, "transfer-encoding"))
      out.insert(name, value);
  if (!headers.contains("date")) out.set(bhttp::field::date, http_date());
  if (!headers.contains("x-content-type-options")) out.set("X-Content-Type-Options", "nosniff");
  // HTTP/1.1 stays open by default and 1.0 closes by default, so Connection is written only when
  // the choice differs from the version's default.
  if (version >= 11 && !keep_alive) out.set(bhttp::field::connection, "close");
  if (version < 11 && keep_alive) out.set(bhttp::field::connection, "keep-alive");
}

bhttp::response<bhttp::string_body> to_message(Response response, unsigned version, bool keep_alive, bool head_only) {
  bhttp::response<bhttp::string_body> out;
  fill_header(out.base(), response.status, response.headers, version, keep_alive);
  const std::size_t size = response.body.size();
  const bool bodiless = response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200);
  // These statuses carry no body, so neither Content-Length nor the body is set.
  if (!bodiless) out.content_length(size);
  if (!head_only && !bodiless) out.body() = std::move(response.body);
  return out;
}

std::string stream_head(int status, const Headers& headers, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::empty_body> message;
  fill_header(message.base(), status, headers, version, keep_alive);
  // This makes the head carry Transfer-Encoding: chunked; the body then follows as append_chunk
  // pieces ended by kLastChunk.
  message.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(message);
  serializer.split(true);
  std::string text;
  boost::beast::error_code ec;
  // With split(true), the serializer stops after the head. Each buffer is copied and consumed
  // until the head is done, and an error ends the loop with the text gathered so far.
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      text += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return text;
}

void append_chunk(std::string& out, std::string_view data) {
  char size[20];
  // The size is written in hex: 300 bytes give "12c\r\n". Twenty chars hold 16 hex digits, CRLF
  // and the terminating NUL.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out.append(size, static_cast<std::size_t>(n));
  out += data;
  out += "\r\n";
}

}  // namespace quorlan_mcp::web::http::wire

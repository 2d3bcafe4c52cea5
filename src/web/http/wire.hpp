#pragma once
// Between Beast messages and the framework's Request and Response (server internals).
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::http::wire {

namespace bhttp = boost::beast::http;

// The request head (method, target, path, query, headers).
Request to_request(const bhttp::request_header<>& head, std::string remote);

// A request line of HTTP/1.2 to HTTP/1.9 is served as HTTP/1.1, the highest minor
// version implemented (RFC 9110, section 2.5), where the parser refuses it: when the
// buffered bytes start with such a line, its version is rewritten in place as
// HTTP/1.1 and the answer is true. Any other line, HTTP/2.0 and later included, is
// left as it is.
bool lower_minor_version(boost::asio::mutable_buffer buffered);

// How a request's body is framed, decided once, from what the parser read (`chunked`:
// it frames the body as chunked), the request's version and its raw fields. A
// Transfer-Encoding is taken only as the one element `chunked`, which the parser read
// too, with no Content-Length beside it, on HTTP/1.1; any other, and any on HTTP/1.0,
// is refused (400, and the connection closes): the body's end would be unknown, or
// known differently to a peer that reads the list, or that version, otherwise.
enum class Framing { Sized, Chunked, Refused };
Framing request_framing(const Request& request, bool chunked);

// Status line and headers of an answer, with Date and "X-Content-Type-Options:
// nosniff". Header values that a header may not carry are left out.
void fill_header(bhttp::response_header<>& out, int status, const Headers& headers, unsigned version, bool keep_alive);

// A whole answer. `head_only`: the body is dropped and Content-Length still names its size.
bhttp::response<bhttp::string_body> to_message(Response response, unsigned version, bool keep_alive, bool head_only);

// The head of an answer whose body follows in chunks, as sent on the wire.
std::string stream_head(int status, const Headers& headers, unsigned version, bool keep_alive);
// Appends one chunk holding `data` (not empty) to `out`.
void append_chunk(std::string& out, std::string_view data);
// The chunk that ends a chunked body (no trailer).
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace quorlan_mcp::web::http::wire

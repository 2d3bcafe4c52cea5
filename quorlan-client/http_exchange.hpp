#pragma once
// One HTTP exchange over libcurl on a handle from a HandleStock: the one request
// path of the tracker Client and of the service's other HTTP clients. The caller
// gives the method, URL, header lines, body and time-outs, and gets the final
// answer's status, head and body, or the failure with the answer's head as far as it
// came.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/memory_budget.hpp"
#include "common/spool.hpp"
#include "common/task.hpp"
#include "quorlan-client/handle_stock.hpp"

namespace quorlan_client::http {

struct Request {
  std::string_view method = "GET";  // GET and POST as such, any other as a custom method
  // Absolute; blanks and non-ASCII bytes after the host are percent-encoded on the
  // wire, as a browser's URL parser does.
  std::string_view url;
  std::span<const std::string> headers;  // whole "Name: value" lines
  // The body, sent piece after piece without a copy; the pieces must outlive the
  // call. A POST without pieces sends an empty body.
  std::span<const std::string_view> body;
  std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's own
  std::chrono::milliseconds total_timeout{0};    // the whole exchange; zero: none
  // Up to 10 redirects over http and https; a custom Authorization header is left
  // out when the next hop is another host, port or scheme. Otherwise a redirect is
  // the answer.
  bool follow_redirects = false;
  // The most body bytes kept: the first byte beyond, or a final answer announcing a
  // longer Content-Length, ends the exchange (body_too_large) without reading further.
  // A body announced within it is kept in one buffer of its length.
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
  // When set, a body takes its room in this budget, for `payload_owner`, past the
  // `prepaid` bytes its caller holds room for already. A final answer announcing its
  // length asks once, before its bytes are kept, for the most its caller will hold of
  // it: `room_factor` times the length from `factor_from` bytes on, else the length;
  // when none is free a GET stops, waits its turn holding nothing (at most
  // `total_timeout`, when set), and is sent again with its room (another method fails
  // no_room). A body of unknown length
  // takes room as its buffer grows, never waiting. Bodies of
  // MemoryBudget::kUncountedBodyBytes or less take none. No room ends the exchange
  // (no_room) without reading further. The answer carries its room with its body.
  quorlan_mcp::common::MemoryBudget* budget = nullptr;
  std::string_view payload_owner{};
  std::size_t prepaid = 0;
  std::size_t room_factor = 1;
  std::size_t factor_from = 0;
  // When set, the body of a 2xx final answer goes to this file (emptied first), not
  // to memory, and takes no room in `budget`; any other answer's body is kept as
  // before. Each round of a GET sent again empties the file first. The file is written in
  // pieces on `spool_work` (the blocking pool; empty: in place), and the transfer
  // waits while a piece is being written and the next is full, so it holds two
  // pieces at most however fast the peer sends. A write that fails (the spool's cap,
  // a full disk) ends the exchange (spool) without reading further.
  std::shared_ptr<quorlan_mcp::common::SpoolFile> spool_file{};
  boost::asio::any_io_executor spool_work{};
};

// The piece in which a spooled body is written.
inline constexpr std::size_t kSpoolPieceBytes = 256 * 1024;

// The head of the latest answer. Each status line starts a new one: an interim 1xx
// or a followed redirect comes before the final answer.
struct Head {
  long status = 0;        // 0 until a status line came (or when it names none)
  bool complete = false;  // the blank line that ends it came
  std::string lines;      // its header lines as received, each with its line end

  // The value of the first header of that name (ASCII case ignored), blanks trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A complete answer, whatever its status.
struct Response {
  Head head;
  std::string body;  // raw bytes; empty when the body went to the request's spool file
  std::uint64_t spooled = 0;  // bytes written to the request's spool file
  // The room `body` holds in the request's budget (none when small or without one):
  // keep it as long as the body, it goes back when it goes.
  quorlan_mcp::common::MemoryBudget::Reservation room;
};

// An exchange that produced no complete answer.
struct Failure {
  enum class Kind {
    header,                // a header line cannot be sent; nothing was sent
    setup,                 // no handle, no memory for the header list, or the protocol allow-list
                           // refused; nothing was sent
    malformed_url,         // libcurl could not parse the URL (or a redirect's)
    unsupported_protocol,  // a scheme other than http or https, or an answer that is no HTTP
    too_many_redirects,
    body_too_large,        // the answer's body went, or was announced to go, past max_body; reading stopped
    no_room,               // the budget had no room for the body's buffer, or it could not be allocated;
                           // reading stopped
    request_body,          // sending the body failed
    spool,                 // writing the body to its spool file failed; `reason` says why
    out_of_memory,
    transfer,              // connecting, sending, receiving or a time-out
  };
  Kind kind = Kind::transfer;
  std::string reason;  // libcurl's message for this transfer, or its code's text
  Head head;           // of the latest answer, as far as it came
};

using Outcome = std::expected<Response, Failure>;

// Runs on the calling coroutine's event loop and holds no thread while it waits;
// `request` and everything it points at must outlive the call.
quorlan_mcp::common::Task<Outcome> exchange(const HandleStock& pool, const Request& request);

// A header line or value may hold no control character other than tab, and no DEL.
bool header_value_ok(std::string_view value);

// Whether libcurl takes `url` (as it goes on the wire) for an absolute URL, and one
// of http or https.
enum class UrlCheck { web, malformed, other_scheme };
UrlCheck check_url(std::string_view url);

}  // namespace quorlan_client::http

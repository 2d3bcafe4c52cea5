#include "mcp/streamable_http_sse.hpp"

namespace quorlan_mcp::mcp {

std::string sse_message(std::string_view data) {
  std::string event = "event: message\n";
  event.reserve(event.size() + data.size() + 16);
  // Any of CR LF, LF or CR ends a line in an event stream.
  while (true) {
    const auto end = data.find_first_of("\r\n");
    event += "data: ";
    event += data.substr(0, end);
    event += '\n';
    if (end == std::string_view::npos) break;
    const std::size_t skip = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  event += '\n';
  return event;
}

std::string sse_retry(std::chrono::milliseconds retry) { return "retry: " + std::to_string(retry.count()) + "\n\n"; }

std::string sse_keep_alive() { return ": keep-alive\n\n"; }

}  // namespace quorlan_mcp::mcp

#pragma once
// Server-sent event framing of the streamable-HTTP transport.
#include <chrono>
#include <string>
#include <string_view>

namespace quorlan_mcp::mcp {

// What comes before and after the data of a "message" event whose data is one line.
inline constexpr std::string_view kSseMessageStart = "event: message\ndata: ";
inline constexpr std::string_view kSseMessageEnd = "\n\n";

// One "message" event whose data is `data` (a line break in it starts a further
// data line, so the event always reads back as `data`).
std::string sse_message(std::string_view data);

// The retry hint that opens every stream: how long a client waits before it
// reconnects a stream that ended.
std::string sse_retry(std::chrono::milliseconds retry);

// The comment line that keeps an idle stream open.
std::string sse_keep_alive();

}  // namespace quorlan_mcp::mcp

#pragma once
// libcurl's multi interface on the event loop: a transfer runs while its coroutine
// is suspended, holding no thread. The multi handle belongs to the event loop (an
// Asio service of its execution context), with its own connection cache. The
// library's own; other code goes through http_exchange.hpp.
#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>

#include "common/task.hpp"

namespace quorlan_client::curl {

// Runs the transfer that `handle` is set up for on the event loop of the calling
// coroutine, and resumes on that coroutine's executor with libcurl's result code.
// The handle, and everything its options point at, must stay alive until then.
// When the event loop ends first, the coroutine is destroyed, never resumed.
quorlan_mcp::common::Task<CURLcode> perform(CURL* handle);

// Lets a transfer that its write callback paused (CURL_WRITEFUNC_PAUSE) go on; call it
// on the event loop `loop` of the transfer's coroutine. Nothing once it has ended.
void resume(const boost::asio::any_io_executor& loop, CURL* handle);

}  // namespace quorlan_client::curl

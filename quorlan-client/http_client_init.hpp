#pragma once
// The HTTP client's process-wide set-up: libcurl's global initialisation and the check
// that it speaks TLS. libcurl's initialisation is not safe while other threads run, so
// the program's main does this once, before it starts any thread (the tests' main does
// the same); nothing in the library does it on its own.
#include "common/error.hpp"

namespace quorlan_client {

// Errors: "the HTTP client could not be initialised: " and the reason.
quorlan_mcp::common::Status init_http_client();

}  // namespace quorlan_client

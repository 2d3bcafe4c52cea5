#pragma once
// The connections toward the tracker that Clients share: a stock of libcurl handles
// that grows to the number of requests in flight, with one name-lookup cache and one
// TLS session cache for all of them; the connections themselves stay open between
// requests with the event loop that made them (see curl_multi.hpp). Made once by
// whoever composes the program and handed to every Client, whatever the Client's
// token: a token goes with each request, never with a connection. Safe to share
// between threads.
#include <memory>

#include "common/error.hpp"

namespace quorlan_client {

namespace curl {
class EasyPool;
}

class ConnectionPool {
  struct Passkey {};

 public:
  // Fails only when libcurl cannot be set up: "the HTTP client could not be
  // initialised[: reason]".
  static quorlan_mcp::common::Result<std::shared_ptr<ConnectionPool>> create();

  ConnectionPool(Passkey, std::unique_ptr<curl::EasyPool> handles);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The handle stock behind it, for the HTTP layer (see curl_easy.hpp).
  curl::EasyPool& handles() const { return *handles_; }

 private:
  std::unique_ptr<curl::EasyPool> handles_;
};

}  // namespace quorlan_client

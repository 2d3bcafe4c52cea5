#pragma once
// What Clients share to reach the tracker: a stock of configured libcurl easy handles
// that grows to the number of requests in flight, with one name-lookup cache and one TLS
// session cache for all of them. It holds no connections: those stay open between
// requests in the multi handle of the event loop that made them (see curl_multi.hpp).
// Made once by whoever composes the program and handed to every Client, whatever the
// Client's token: a token goes with each request, never with a handle. Safe to share
// between threads.
#include <memory>

#include "common/error.hpp"

namespace quorlan_client {

namespace curl {
class EasyPool;
}

class HandleStock {
  struct Passkey {};

 public:
  // Needs init_http_client() done (http_client_init.hpp). Fails only when libcurl
  // cannot make its handles or refuses the protocol allow-list: "the HTTP client could
  // not be initialised[: reason]".
  static quorlan_mcp::common::Result<std::shared_ptr<HandleStock>> create();

  HandleStock(Passkey, std::unique_ptr<curl::EasyPool> handles);
  ~HandleStock();
  HandleStock(const HandleStock&) = delete;
  HandleStock& operator=(const HandleStock&) = delete;

  // The easy handles, for the HTTP layer (see curl_easy.hpp).
  curl::EasyPool& handles() const { return *handles_; }

 private:
  std::unique_ptr<curl::EasyPool> handles_;
};

}  // namespace quorlan_client

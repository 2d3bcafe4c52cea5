/*
 * Builds the shared stock: the caches, a pool over them, then one trial handle with the protocol
 * allow-list applied, returned to the pool before the stock is handed out. Every failure gives the
 * same message, with libcurl's reason only for the allow-list.
 */
#include "handle_stock.hpp"

#include "curl_easy.hpp"

namespace quorlan_client {

HandleStock::HandleStock(Passkey, std::unique_ptr<curl::EasyPool> handles) : handles_(std::move(handles)) {}

HandleStock::~HandleStock() = default;

quorlan_mcp::common::Result<std::shared_ptr<HandleStock>> HandleStock::create() {
  constexpr const char* kFailed = "the HTTP client could not be initialised";
  auto caches = curl::SharedCaches::create();
  if (!caches) return quorlan_mcp::common::fail(kFailed);
  auto handles = std::make_unique<curl::EasyPool>(std::move(caches));
  // Make the first handle now, so a broken set-up shows here and not on first use.
  curl::EasyPtr first = handles->acquire();
  if (!first) return quorlan_mcp::common::fail(kFailed);
  if (auto limited = curl::limit_protocols(first.get(), true); !limited)
    return quorlan_mcp::common::fail(std::string(kFailed) + ": " + limited.error().message());
  handles->release(std::move(first));
  // The private Passkey limits construction to create(), yet lets make_shared reach the public
  // constructor.
  return std::make_shared<HandleStock>(Passkey{}, std::move(handles));
}

}  // namespace quorlan_client

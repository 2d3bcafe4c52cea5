#include "web/http/server.hpp"

namespace quorlan_mcp::web::http {

struct Server::State {};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

asio::awaitable<common::Result<std::unique_ptr<Server>>> Server::bind(Executors, std::string,
                                                                      std::shared_ptr<const Router>) {
  co_return common::fail("not built yet");
}

std::uint16_t Server::port() const { return 0; }
asio::awaitable<common::Status> Server::serve(asio::awaitable<void>) { co_return common::Status{}; }
void Server::stop() {}

}  // namespace quorlan_mcp::web::http

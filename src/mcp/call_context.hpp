#pragma once
// What the protocol layer hands over with every request: its id, its "_meta", its
// cancellation, over the authenticated HTTP service who is calling, where its
// blocking work runs and the budget its large payloads take room in.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/json/value.hpp"

namespace quorlan_mcp::common {
class MemoryBudget;
class Spool;
}

namespace quorlan_mcp::mcp {

struct AnswerRoom;

// The authenticated caller of one request, as its access token names it.
struct AuthInfo {
  std::int64_t user_id = 0;
  std::string client_id;
  std::optional<std::string> scope;
  // What the transport read about the caller along with the token, for the server's
  // client resolver, which knows its type; empty when nothing was read.
  std::any credentials{};
};

// Whose room a signed-in user's large payloads take in the payload budget: its
// request bodies' and its calls' alike.
inline std::string payload_owner(std::int64_t user_id) { return std::to_string(user_id); }

// Copies share the cancellation flag and the caller.
struct CallContext {
  json::Value request_id;
  // The request's "_meta", moved out of its params; null when it had none. Copies share it.
  std::shared_ptr<const json::Value> meta;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const AuthInfo> auth;  // null on stdio and for a request nobody signed
  // Where a handler runs its blocking work (local files); empty: none was given, and
  // that work runs in place.
  boost::asio::any_io_executor blocking;
  // The process's room for large payloads (decoded attachments, downloads); null:
  // not bounded.
  std::shared_ptr<common::MemoryBudget> payloads;
  // How long a payload of the call waits its turn for room at most (the budget's own
  // default, MemoryBudget::kDefaultLimit, unless the caller says otherwise).
  std::chrono::milliseconds payload_wait{60000};
  // Where large payloads wait on disk (downloads); null: they are held in memory.
  std::shared_ptr<common::Spool> spool;
  // Room in that budget a tool leaves for its answer, held by the answer until it is
  // written; shared by the copies. Null: none can be left.
  std::shared_ptr<AnswerRoom> answer_room;

  bool is_cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

}  // namespace quorlan_mcp::mcp

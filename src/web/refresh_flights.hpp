#pragma once
// One refresh of a user's Ostrum tokens at a time. The first call that finds the
// tokens due leads: it runs the refresh. Calls of the same user that arrive while it
// runs wait for it instead of sending a refresh of their own, then take its outcome.
// Blocking: run it off the I/O threads (tool calls run on the outbound lane). A
// user's entry lives only while a refresh of that user runs.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/error.hpp"

namespace quorlan_mcp::web {

class RefreshFlights {
 public:
  using Step = std::function<common::Result<std::string>()>;

  // Runs `lead` when no refresh of this user is running and returns its result.
  // Otherwise waits for the running one: its failure is returned as it is; after
  // its success `follow` runs and its result is returned.
  common::Result<std::string> run(std::int64_t user_id, const Step& lead, const Step& follow);

  // Users with a refresh running.
  std::size_t size() const;

 private:
  struct Flight {
    bool done = false;
    std::optional<common::Error> failure;
    std::condition_variable landed;
  };
  class Landing;

  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<Flight>> flights_;
};

}  // namespace quorlan_mcp::web

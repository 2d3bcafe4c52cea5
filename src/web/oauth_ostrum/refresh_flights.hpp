#pragma once
// One refresh of a user's Ostrum tokens at a time. The first call that finds the
// tokens due leads: it runs the refresh. Calls of the same user that arrive while it
// runs wait for it instead of sending a refresh of their own, then take its outcome.
// Waiting holds no thread: a waiting call is a suspended coroutine, resumed on its
// own executor when the refresh lands. A user's entry lives only while a refresh of
// that user runs. Safe to share between threads and event loops.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/task.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

class RefreshFlights {
 public:
  using Outcome = common::Result<std::string>;
  using Step = std::function<common::Task<Outcome>()>;

  // Runs `lead` when no refresh of this user is running and returns its result.
  // Otherwise waits for the running one: its failure is returned as it is; after
  // its success `follow` runs and its result is returned.
  common::Task<Outcome> run(std::int64_t user_id, const Step& lead, const Step& follow);

  // Users with a refresh running.
  std::size_t size() const;

 private:
  struct Flight;
  class Landing;

  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<Flight>> flights_;
};

}  // namespace quorlan_mcp::web::oauth_ostrum

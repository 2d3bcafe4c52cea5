#pragma once
// What the client tests share: a fake tracker, a client against it, and a stopwatch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/fake_tracker.hpp"
#include "quorlan-client/client.hpp"
#include "support/run_sync.hpp"

namespace quorlan_client::testing {

using namespace std::chrono_literals;
using quorlan_test::FakeAnswer;
using quorlan_test::FakeTracker;
using quorlan_test::run_sync;

// Retries without the production waits, and a short deadline.
inline Client::Options fast_options() {
  Client::Options options;
  options.timeout = 2s;
  options.retry_backoff = {5ms, 5ms};
  return options;
}

inline std::shared_ptr<Client> make_client(const std::string& base_url, std::string token = "tok",
                                           Client::Options options = fast_options()) {
  auto client = Client::create(base_url, std::move(token), options);
  EXPECT_TRUE(client.has_value());
  return client.value_or(nullptr);
}

class Stopwatch {
 public:
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The error's text, or a marker when the call unexpectedly succeeded.
template <class T>
std::string error_text(const ClientResult<T>& result) {
  return result ? std::string("<no error>") : result.error().to_string();
}

}  // namespace quorlan_client::testing

/*
 * Each test gets a fresh FakeTracker and a Client created against its base URL with token "tok", a
 * five-second timeout and 1 ms retry waits, so retried requests finish quickly. SetUp fails the
 * test with the creation error's full text, and url() prefixes a target with the tracker's base
 * URL.
 */
#pragma once
// A fake tracker and a Client pointed at it, with short retry waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_tracker.hpp"
#include "quorlan-client/api.hpp"
#include "support/run_sync.hpp"

namespace api_test {

using quorlan_test::FakeAnswer;
using quorlan_test::FakeTracker;
using quorlan_test::run_sync;

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlan_client::Client::Options options;
    options.timeout = std::chrono::seconds(5);
    options.retry_backoff = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    auto created = quorlan_client::Client::create(tracker.base_url(), "tok", options);
    ASSERT_TRUE(created) << created.error().full_text();
    client = *created;
  }

  std::string url(const std::string& target) const { return tracker.base_url() + target; }

  FakeTracker tracker;
  std::shared_ptr<quorlan_client::Client> client;
};

}  // namespace api_test

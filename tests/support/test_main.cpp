// The main of the test executables that reach libcurl: its process-wide set-up first,
// as the program's own main does, before any test starts a thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "quorlan-client/http_client_init.hpp"

int main(int argc, char** argv) {
  if (auto ready = quorlan_client::init_http_client(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().full_text().c_str());
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Checks that each context call puts a new message on top, keeps the earlier ones as causes in
 * order, and that full_text joins them with ": ".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"

TEST(ErrorChain, ContextGoesOnTopOfTheCauses) {
  using quorlan_mcp::common::Error;
  const Error e = Error("disk full").context("writing file").context("saving");
  EXPECT_EQ(e.message(), "saving");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"writing file", "disk full"}));
  EXPECT_EQ(e.full_text(), "saving: writing file: disk full");
  EXPECT_EQ(Error("alone").chain().size(), 1u);
}

/*
 * Checks how read_peer_info turns the params of an initialize request into a PeerInfo. The tests
 * cover which clientInfo strings it keeps, how it shortens long ones, and which odd shapes leave
 * fields empty. Each test builds its params through params_with, so only the part under test
 * changes.
 */
#include "mcp/peer_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Builds initialize params. The version defaults to a string, but tests also pass a number or an
// over-long string to see it rejected.
json::Value params_with(json::Value client_info, json::Value version = "2025-06-18") {
  json::Value params = json::Value::object();
  params["protocolVersion"] = std::move(version);
  params["capabilities"] = json::Value::object();
  params["clientInfo"] = std::move(client_info);
  return params;
}

TEST(PeerInfo, KeepsTheNamedTextsOfClientInfoOnly) {
  json::Value client = json::Value::object();
  client["name"] = "claude";
  client["version"] = "1.2";
  client["title"] = "Claude";
  // A one-MiB member outside name, version and title; the expectations cover only those three
  // texts.
  client["icons"] = json::Value::array({std::string(1 << 20, 'i')});
  const PeerInfo info = read_peer_info(params_with(client));
  EXPECT_EQ(info.protocol_version, "2025-06-18");
  EXPECT_EQ(info.client_name, "claude");
  EXPECT_EQ(info.client_version, "1.2");
  EXPECT_EQ(info.client_title, "Claude");
}

TEST(PeerInfo, LongTextsAreCutAtACharacterBoundary) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";  // 300 bytes of three-byte characters
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;
  } cases[] = {
      {"short", "abc", 3},
      {"exactly the bound", std::string(kPeerTextBytes, 'a'), kPeerTextBytes},
      {"ascii over the bound", std::string(30 << 20, 'a'), kPeerTextBytes},
      {"a character across the bound", euros, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value client = json::Value::object();
    client["name"] = c.text;
    const PeerInfo info = read_peer_info(params_with(client));
    ASSERT_TRUE(info.client_name);
    EXPECT_EQ(info.client_name->size(), c.kept);
    EXPECT_TRUE(common::is_valid_utf8(*info.client_name));
    // The kept text is a prefix of the input. In the euro case the 255 bytes are 85 whole
    // characters, so the cut drops the character that crosses the bound rather than splitting it.
    EXPECT_EQ(*info.client_name, c.text.substr(0, c.kept));
  }
}

TEST(PeerInfo, MissingOrOddPartsAreNone) {
  json::Value numbers = json::Value::object();
  numbers["name"] = 7;
  const struct {
    const char* name;
    json::Value params;
    bool version_kept;
  } cases[] = {
      {"not an object", json::Value::array(), false},
      {"clientInfo not an object", params_with("claude"), true},
      {"texts that are not strings", params_with(numbers, 20250618), false},
      {"a version too long to be spoken", params_with(json::Value::object(), std::string(kPeerTextBytes + 1, '2')),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerInfo info = read_peer_info(c.params);
    // Only the clientInfo-not-an-object case keeps the version. A numeric version, or one a byte
    // over kPeerTextBytes, is dropped whole, whereas a long client name is cut.
    EXPECT_EQ(info.protocol_version.has_value(), c.version_kept);
    EXPECT_FALSE(info.client_name);
    EXPECT_FALSE(info.client_version);
    EXPECT_FALSE(info.client_title);
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp

// The base64 codec of the attachment tools: known vectors and round trips.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tools/attachment_base64.hpp"

namespace {

using namespace quorlan_mcp::tools::attachments;

// Standard vectors with "=" padding; the last one checks the "+" and "/" characters.
// base64_decoded_size must give the exact byte count after padding, e.g. "Zg==" gives 1.
TEST(AttachmentBase64, KnownVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
    EXPECT_EQ(base64_decoded_size(text), bytes.size());
  }
}

// The fixed seed 7 makes the bytes repeatable. Lengths 0 to 63 cover every remainder modulo 3, and
// the output length is always a multiple of 4 because padding is kept.
TEST(AttachmentBase64, RoundTripsEveryByteAtEveryLength) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 64; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

using quorlan_mcp::common::debug_quoted;
using quorlan_mcp::common::is_blank;
using quorlan_mcp::common::is_valid_utf8;
using quorlan_mcp::common::trim_unicode_whitespace;
using quorlan_mcp::common::utf8_lossy;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // NBSP, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not White_Space
      {"\x0B\x0C\r\n\xC2\x85 é \xE2\x80\xA8", "é"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
  EXPECT_TRUE(is_blank("\t \xE2\x80\x83"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("é\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));    // cut short
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98" "x"), "\xEF\xBF\xBD" "x");  // one replacement for the cut sequence
}

TEST(Text, DebugQuoting) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_quoted("\xff\xfe" "ok\u00e9"), "\"\\xFF\\xFEok\u00e9\"");
  EXPECT_EQ(debug_quoted("\x01"), "\"\\u{1}\"");
}

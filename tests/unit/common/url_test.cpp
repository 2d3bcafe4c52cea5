#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/percent.hpp"

namespace quorlan_mcp {
namespace {

TEST(UrlParse, SerializesWhatItParses) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://User:Pa ss@EXAMPLE.com:80/a/./b/../c?q=a b'#f g",
       "http://User:Pa%20ss@example.com/a/c?q=a%20b%27#f%20g"},
      {"https://h:443", "https://h/"},
      {"http://h:0080/x/..", "http://h/"},
      {"http:\\\\h\\a\\%2e%2E\\b", "http://h/b"},
      {"http://%41.com", "http://a.com/"},
      {"http://0x7f.1", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"foo://Host/a/../b?x'#y", "foo://Host/b?x'#y"},
      {"foo://h", "foo://h"},
      {"foo:///p", "foo:///p"},
      {"foo:/.//a", "foo:/.//a"},  // the empty first segment must not become a host
      {"mailto:Some One", "mailto:Some One"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/x", "file:///x"},
      {"file:x", "file:///x"},
  };
  for (const auto& [in, out] : cases) {
    const auto parsed = url::parse(in);
    ASSERT_TRUE(parsed.has_value()) << in << ": " << parsed.error().full_text();
    EXPECT_EQ(parsed->serialize(), out) << in;
  }
}

TEST(UrlParse, FailsWithTheParsersText) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com/x", "relative URL without a base"},
      {"http://h:65536/", "invalid port number"},
      {"http://u@/", "empty host"},
      {"foo://@/", "empty host"},
      {"http://a%00b/", "invalid domain character"},
      {"http://%ff/", "invalid international domain name"},  // not UTF-8 once decoded
      {"file://u@h/", "invalid domain character"},          // a file URL has no credentials
      {"file://h:1/", "invalid domain character"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
  };
  for (const auto& [in, error] : cases) {
    const auto parsed = url::parse(in);
    ASSERT_FALSE(parsed.has_value()) << in;
    EXPECT_EQ(parsed.error().chain(), std::vector<std::string>{error}) << in;
    EXPECT_EQ(url::check_absolute(in).error().chain(), std::vector<std::string>{error}) << in;
  }
}

TEST(UrlParse, DomainBeyondAsciiPassesTheCheckButIsNotSerialized) {
  const std::string text = "https://B\xC3\xBC" "cher.example/";
  EXPECT_TRUE(url::check_absolute(text).has_value());
  const auto parsed = url::parse(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "invalid international domain name");
}

TEST(Percent, FormEncodingsDifferOnlyInStarAndTilde) {
  const std::string text = "a*~ b/\xC3\xA9";
  EXPECT_EQ(percent::form_encode(text), "a*%7E+b%2F%C3%A9");
  EXPECT_EQ(percent::form_encode_unreserved(text), "a%2A~+b%2F%C3%A9");
  EXPECT_EQ(percent::encode_unreserved(text), "a%2A~%20b%2F%C3%A9");
}

TEST(Percent, DecodingKeepsMalformedEscapes) {
  EXPECT_EQ(percent::decode("%41%4a%zz%4+"), "AJ%zz%4+");
  EXPECT_EQ(percent::form_decode("a+b%2B%"), "a b+%");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1 2"}, {"b", ""}, {"", "v"}};
  EXPECT_EQ(percent::form_pairs("a=1+2&&b&=v"), pairs);
}

}  // namespace
}  // namespace quorlan_mcp

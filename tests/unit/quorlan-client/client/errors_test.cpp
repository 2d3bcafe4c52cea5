// Error texts and the URL value encoding.
#include <gtest/gtest.h>

#include <string>

#include "quorlan-client/client.hpp"

namespace quorlan_client {
namespace {

// The query string checks that errors keep and print the whole URL, not just its path.
const std::string kUrl = "http://tracker.test/api/issues/A-1?fields=id,summary";

TEST(ClientErrorText, EachVariantHasItsText) {
  struct Case {
    ClientError error;
    std::string text;
  };
  // Each variant prints its own prefix, then the URL, then its detail. An empty HTTP body still
  // leaves the trailing ": ", and the TooLarge limit prints in plain decimal bytes.
  const Case cases[] = {
      {ClientError::Http{404, kUrl, "{\"error\":\"no such issue\"}"},
       "HTTP 404 from " + kUrl + ": {\"error\":\"no such issue\"}"},
      {ClientError::Http{502, kUrl, ""}, "HTTP 502 from " + kUrl + ": "},
      {ClientError::Decode{kUrl, json::ReadError{"EOF while parsing a value", 1, 0}},
       "decode response from " + kUrl + ": EOF while parsing a value at line 1 column 0"},
      {ClientError::Transport{kUrl, "error sending request for url (" + kUrl + ")"},
       "transport error to " + kUrl + ": error sending request for url (" + kUrl + ")"},
      {ClientError::TooLarge{kUrl, 67108864},
       "the tracker's answer from " + kUrl + " is larger than the 67108864-byte limit; reading was stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // Every variant here reports the URL it was built with through `url()`.
    EXPECT_EQ(c.error.url(), kUrl);
  }
}

TEST(ApiErrorText, EachVariantHasItsText) {
  struct Case {
    ApiError error;
    std::string text;
  };
  // An `ApiError` built from a client error prints that error's text unchanged, and an empty
  // message gives empty text.
  const Case cases[] = {
      {ApiError(ClientError::Http{403, kUrl, "denied"}), "HTTP 403 from " + kUrl + ": denied"},
      {ApiError::BoardNotFound{"Team Board"}, "board 'Team Board' not found"},
      {ApiError::SprintNotFound{"Sprint 7", "Team Board"}, "sprint 'Sprint 7' not found on board 'Team Board'"},
      {ApiError::message("project 'ABC' not found"), "project 'ABC' not found"},
      {ApiError::message(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(PercentEncodeUnreserved, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Letters, digits and `-._~` stay as they are. Every other byte becomes `%` plus two upper-case
  // hex digits, one escape per byte even within a multi-byte character, so a space is `%20` and
  // `+` is `%2B`. The last case needs the explicit length 3 to keep its leading NUL byte.
  const Case cases[] = {
      {"A B/\xC3\xA9", "A%20B%2F%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {"?&=#%+,()'*!$;:@", "%3F%26%3D%23%25%2B%2C%28%29%27%2A%21%24%3B%3A%40"},
      {"project: ABC #Unresolved", "project%3A%20ABC%20%23Unresolved"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_unreserved(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorlan_client

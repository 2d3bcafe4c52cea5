// The protocol allow-lists of a transfer: a list libcurl refuses fails the handle's
// set-up, instead of leaving the handle free to reach any scheme libcurl speaks.
#include <gtest/gtest.h>

#include <memory>

#include "quorlan-client/curl_easy.hpp"
#include "quorlan-client/handle_stock.hpp"

namespace quorlan_client::testing {
namespace {

// libcurl's own setter, but for `refused`, which it refuses as a libcurl older than the
// option would.
template <CURLoption refused>
CURLcode refusing(CURL* handle, CURLoption option, const char* value) {
  if (option == refused) return CURLE_UNKNOWN_OPTION;
  return curl::set_text_option(handle, option, value);
}

TEST(ProtocolLimitsTest, ARefusedListFailsTheSetUp) {
  struct Case {
    const char* name;
    curl::TextOptionSetter set;
    bool follow_redirects;
    bool ok;
  };
  const Case cases[] = {
      {"both lists taken", curl::set_text_option, true, true},
      {"allow-list refused", refusing<CURLOPT_PROTOCOLS_STR>, false, false},
      {"allow-list refused, redirects followed", refusing<CURLOPT_PROTOCOLS_STR>, true, false},
      {"redirect list refused, redirects followed", refusing<CURLOPT_REDIR_PROTOCOLS_STR>, true, false},
      {"redirect list refused, redirects not followed", refusing<CURLOPT_REDIR_PROTOCOLS_STR>, false, true},
  };
  const std::shared_ptr<HandleStock> stock = HandleStock::create().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    curl::EasyPool::Lease handle(stock->handles());
    ASSERT_NE(handle.get(), nullptr);
    const auto limited = curl::limit_protocols(handle.get(), c.follow_redirects, c.set);
    EXPECT_EQ(limited.has_value(), c.ok);
    if (!limited) {
      EXPECT_EQ(limited.error().message(),
                "libcurl refused the protocol allow-list: An unknown option was passed in to libcurl");
    }
  }
}

}  // namespace
}  // namespace quorlan_client::testing

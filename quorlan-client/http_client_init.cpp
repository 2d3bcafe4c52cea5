/*
 * Runs libcurl's global initialisation, then refuses a libcurl built without TLS; either failure
 * becomes one prefixed error.
 */
#include "http_client_init.hpp"

#include <curl/curl.h>

#include <string>

namespace quorlan_client {

quorlan_mcp::common::Status init_http_client() {
  auto failed = [](const std::string& reason) {
    return quorlan_mcp::common::fail("the HTTP client could not be initialised: " + reason);
  };
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return failed(curl_easy_strerror(code));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A null version record is reported as missing TLS as well.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return failed("no TLS support");
  return {};
}

}  // namespace quorlan_client

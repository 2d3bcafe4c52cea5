#pragma once
// libcurl, loaded when the HTTP client is first set up rather than when the program
// starts: loading it and the libraries it brings is most of a stdio process's start-up,
// and the `initialize` answer needs none of it. The library's own; the rest of the
// client reaches libcurl through lib().
#include <curl/curl.h>

#include "common/error.hpp"

namespace quorlan_client::curl {

// The libcurl functions the client calls, bound once from the loaded library.
struct Library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Loads libcurl and runs its process-wide set-up, once; later calls return the first
// outcome. It reads files: call it where blocking is allowed (start-up, the blocking
// pool). Errors: "the HTTP client could not be initialised: " and the reason.
quorlan_mcp::common::Status load_library();

// The loaded library. Only after load_library() succeeded: every handle the client
// works with comes from code that checked it.
const Library& lib();

}  // namespace quorlan_client::curl

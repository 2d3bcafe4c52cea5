/*
 * Loads libcurl at run time with dlopen, binds each function the client calls into a Library, runs
 * libcurl's global set-up, and requires TLS support. The first call to loaded() does all of this,
 * and the result is kept for the life of the process. A failure is stored as the status, so every
 * later load_library() call returns that same error and loading is never tried again.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace quorlan_client::curl {

namespace {

// The name every libcurl of the current ABI (7.16 and later, 8.x) is installed under.
constexpr const char* kLibraryName = "libcurl.so.4";

struct Loaded {
  Library library;
  quorlan_mcp::common::Status status;
};

template <class Function>
bool bind(void* library, const char* name, Function& out) {
  // dlsym gives null for a name the library does not export; that null is still written to `out`.
  void* symbol = ::dlsym(library, name);
  out = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

Loaded load() {
  Loaded loaded;
  auto failed = [&loaded](const std::string& reason) {
    loaded.status = quorlan_mcp::common::fail("the HTTP client could not be initialised: " + reason);
    return loaded;
  };
  // Never unloaded: transfers and their handlers use it until the process ends.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return failed(reason != nullptr ? reason : "libcurl could not be loaded");
  }
  Library& l = loaded.library;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& out) {
    // Only the first missing name is recorded, and the names after it are not looked up.
    if (missing == nullptr && !bind(library, name, out)) missing = name;
  };
  need("curl_global_init", l.global_init);
  need("curl_version_info", l.version_info);
  need("curl_easy_init", l.easy_init);
  need("curl_easy_cleanup", l.easy_cleanup);
  need("curl_easy_reset", l.easy_reset);
  need("curl_easy_setopt", l.easy_setopt);
  need("curl_easy_getinfo", l.easy_getinfo);
  need("curl_easy_strerror", l.easy_strerror);
  need("curl_slist_append", l.slist_append);
  need("curl_slist_free_all", l.slist_free_all);
  need("curl_share_init", l.share_init);
  need("curl_share_setopt", l.share_setopt);
  need("curl_share_cleanup", l.share_cleanup);
  need("curl_multi_init", l.multi_init);
  need("curl_multi_setopt", l.multi_setopt);
  need("curl_multi_add_handle", l.multi_add_handle);
  need("curl_multi_remove_handle", l.multi_remove_handle);
  need("curl_multi_socket_action", l.multi_socket_action);
  need("curl_multi_info_read", l.multi_info_read);
  need("curl_multi_cleanup", l.multi_cleanup);
  need("curl_url", l.url);
  need("curl_url_set", l.url_set);
  need("curl_url_get", l.url_get);
  need("curl_url_cleanup", l.url_cleanup);
  need("curl_free", l.free);
  if (missing != nullptr) return failed(std::string(kLibraryName) + " has no " + missing);

  if (const CURLcode code = l.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return failed(l.easy_strerror(code));
  const curl_version_info_data* info = l.version_info(CURLVERSION_NOW);
  // A libcurl built without TLS could not reach https URLs, so it is refused here rather than
  // failing on each request.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return failed("no TLS support");
  return loaded;
}

// Made by the first caller; callers meanwhile wait for it.
const Loaded& loaded() {
  // C++ initializes a function-local static only once, even with several threads, so concurrent
  // first callers wait for a single load().
  static const Loaded once = load();
  return once;
}

}  // namespace

quorlan_mcp::common::Status load_library() { return loaded().status; }

const Library& lib() { return loaded().library; }

}  // namespace quorlan_client::curl

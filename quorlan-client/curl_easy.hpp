#pragma once
// The libcurl pieces under the handle stock and the HTTP exchange (the library's own;
// other code goes through http_exchange.hpp): owning handles, shared caches, a stock
// of reusable easy handles, the schemes a transfer may use, and the URL as it goes on
// the wire.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorlan_client::curl {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The schemes a transfer may use, and those a redirect it follows may lead to.
inline constexpr const char* kWebProtocols = "http,https";

// Sets a text option of an easy handle: libcurl's own setter, unless a test gives another.
using TextOptionSetter = CURLcode (*)(CURL* handle, CURLoption option, const char* value);
CURLcode set_text_option(CURL* handle, CURLoption option, const char* value);

// Limits `handle` to kWebProtocols, and the redirects it follows too when
// `follow_redirects`. A list libcurl refuses is an error, never skipped: without it a
// URL or a redirect could reach any scheme libcurl speaks. Errors: "libcurl refused
// the protocol allow-list: " and libcurl's reason.
quorlan_mcp::common::Status limit_protocols(CURL* handle, bool follow_redirects,
                                            TextOptionSetter set = set_text_option);

// The URL as it goes on the wire: blanks and non-ASCII bytes after the host are
// percent-encoded, as a browser's URL parser does, since libcurl refuses blanks.
std::string wire_url(const std::string& url);

// A header list built line by line; a line libcurl cannot take marks the list failed.
class HeaderList {
 public:
  HeaderList& add(const std::string& line);
  bool ok() const { return ok_; }
  curl_slist* get() const { return list_.get(); }

 private:
  SlistPtr list_;
  bool ok_ = true;
};

// Appends the received bytes to the std::string given as write data.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* user) noexcept;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

// A name-lookup cache and a TLS session cache that easy handles use together, with
// the locks libcurl asks for. Connections are not shared this way: libcurl cannot
// share a connection cache between threads that transfer at the same time, so each
// event loop keeps its own (see curl_multi.hpp).
class SharedCaches {
  struct Passkey {};

 public:
  // Null when libcurl cannot make the share.
  static std::unique_ptr<SharedCaches> create();

  explicit SharedCaches(Passkey) {}
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  CURLSH* get() const { return share_.get(); }

 private:
  static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void unlock(CURL* handle, curl_lock_data data, void* self);
  std::mutex& lock_of(curl_lock_data data);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  SharePtr share_;  // after the locks: cleaning it up still takes them
};

// A stock of easy handles that grows to the number of requests in flight and keeps
// every handle it made. A transfer on an event loop leaves its connection with that
// loop (see curl_multi.hpp); a handle used on its own keeps its connection open
// between requests, so taken back from the stock it reuses it. The most recently
// returned handle is handed out first. Safe to share between threads.
class EasyPool {
 public:
  EasyPool() = default;
  // The handles made here use these caches; they outlive the handles.
  explicit EasyPool(std::unique_ptr<SharedCaches> caches) : caches_(std::move(caches)) {}
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  // A reset handle from the stock, or a new one (null when libcurl cannot make one).
  EasyPtr acquire();
  void release(EasyPtr handle);

  // A handle that goes back to the stock when the lease ends.
  class Lease {
   public:
    explicit Lease(EasyPool& pool) : pool_(pool), handle_(pool.acquire()) {}
    ~Lease() { pool_.release(std::move(handle_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_.get(); }

   private:
    EasyPool& pool_;
    EasyPtr handle_;
  };

 private:
  EasyPtr make_handle() const;

  std::unique_ptr<SharedCaches> caches_;  // before the handles, which use it
  std::mutex mutex_;
  std::vector<EasyPtr> idle_;
};

}  // namespace quorlan_client::curl

/*
 * Builds the HTTP layer's libcurl helpers: the URL sent on the wire, the protocol allow-list,
 * header lists, a body sink, and the shared DNS and TLS session caches. EasyPool hands out easy
 * handles joined to those caches. acquire() takes the most recently returned idle handle and
 * resets it, or makes a new one. release() puts a handle back for the next acquire().
 */
#include "curl_easy.hpp"

#include "common/percent.hpp"

namespace quorlan_client::curl {

std::string wire_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  // With no "://" the whole string is treated as path, so every blank in it is escaped. With a
  // scheme, the path starts at the first '/', '?' or '#' after the host; if there is none, the URL
  // is returned unchanged.
  const auto path_start = scheme_end == std::string::npos ? 0 : url.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string::npos) return url;
  std::string out = url.substr(0, path_start);
  for (unsigned char c : std::string_view(url).substr(path_start)) {
    if (c == ' ' || c >= 0x80)
      quorlan_mcp::percent::append_escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

CURLcode set_text_option(CURL* handle, CURLoption option, const char* value) {
  return curl_easy_setopt(handle, option, value);
}

quorlan_mcp::common::Status limit_protocols(CURL* handle, bool follow_redirects, TextOptionSetter set) {
  CURLcode code = set(handle, CURLOPT_PROTOCOLS_STR, kWebProtocols);
  if (code == CURLE_OK && follow_redirects) code = set(handle, CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  if (code != CURLE_OK)
    return quorlan_mcp::common::fail(std::string("libcurl refused the protocol allow-list: ") + curl_easy_strerror(code));
  return {};
}

HeaderList& HeaderList::add(const std::string& line) {
  // Once a line has failed, later lines are skipped, so the list never silently loses a line in
  // the middle.
  if (!ok_) return *this;
  curl_slist* next = curl_slist_append(list_.get(), line.c_str());
  if (next == nullptr) {
    ok_ = false;
    return *this;
  }
  (void)list_.release();  // `next` heads the same list
  list_.reset(next);
  return *this;
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  // No exception crosses libcurl's frames: one that fails to grow the string fails the transfer.
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning the full byte count tells libcurl every byte was taken; any other value fails the
    // transfer.
    return size * count;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

std::unique_ptr<SharedCaches> SharedCaches::create() {
  // Kept on the heap because its address becomes the share's USERDATA, which the lock callbacks
  // use; that address must not change.
  auto caches = std::make_unique<SharedCaches>(Passkey{});
  caches->share_.reset(curl_share_init());
  CURLSH* share = caches->share_.get();
  if (share == nullptr) return nullptr;
  const bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedCaches::lock) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_USERDATA, caches.get()) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  // Returning null here destroys `caches`, and its share with it.
  if (!ok) return nullptr;
  return caches;
}

std::mutex& SharedCaches::lock_of(curl_lock_data data) {
  const auto index = static_cast<std::size_t>(data);
  // libcurl names no other kind; should it, that kind gets the lock of the share itself.
  return locks_[index < locks_.size() ? index : static_cast<std::size_t>(CURL_LOCK_DATA_SHARE)];
}

void SharedCaches::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<SharedCaches*>(self)->lock_of(data).lock();
}

void SharedCaches::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<SharedCaches*>(self)->lock_of(data).unlock();
}

EasyPtr EasyPool::make_handle() const {
  EasyPtr handle(curl_easy_init());
  // curl_easy_reset leaves the share in place, so this holds for the handle's life.
  if (handle && caches_ && curl_easy_setopt(handle.get(), CURLOPT_SHARE, caches_->get()) != CURLE_OK) return nullptr;
  return handle;
}

EasyPtr EasyPool::acquire() {
  EasyPtr handle;
  {
    // The lock covers only the idle list; the reset runs after it, once the handle belongs to this
    // caller alone.
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (handle) {
    curl_easy_reset(handle.get());  // keeps live connections and caches
    return handle;
  }
  return make_handle();
}

void EasyPool::release(EasyPtr handle) {
  // A null handle, from a failed acquire inside a Lease, never enters the stock.
  if (!handle) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(handle));
}

}  // namespace quorlan_client::curl

#include "curl_easy.hpp"

#include "common/percent.hpp"
#include "common/text.hpp"

namespace quorlan_client::curl {

namespace {

CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

quorlan_mcp::common::Status ensure_ready() {
  if (const CURLcode code = global_init(); code != CURLE_OK)
    return quorlan_mcp::common::fail(std::string("the HTTP client could not be initialised: ") +
                                     curl_easy_strerror(code));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return quorlan_mcp::common::fail("the HTTP client could not be initialised: no TLS support");
  return {};
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string wire_url(const std::string& url) {
  const auto scheme_end = url.find("://");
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

HeaderList& HeaderList::add(const std::string& line) {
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

std::optional<long> status_code_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  long status = 0;
  const auto space = line.find(' ');
  if (space != std::string_view::npos) {
    for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool ends_head(std::string_view line) { return line == "\r\n" || line == "\n"; }

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (!quorlan_mcp::common::equal_ignoring_ascii_case(line.substr(0, name.size()), name)) return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

EasyPtr EasyPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      EasyPtr handle = std::move(idle_.back());
      idle_.pop_back();
      curl_easy_reset(handle.get());  // keeps live connections and caches
      return handle;
    }
  }
  if (global_init() != CURLE_OK) return nullptr;
  return EasyPtr(curl_easy_init());
}

void EasyPool::release(EasyPtr handle) {
  if (!handle) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(handle));
}

}  // namespace quorlan_client::curl

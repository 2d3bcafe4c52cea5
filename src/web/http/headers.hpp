#pragma once
// An ordered list of HTTP header fields with case-insensitive names. Repeated fields
// (Set-Cookie, Vary) keep their order.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlan_mcp::web::http {

// True when two header names are equal without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

// True when a header value holds only bytes a header may carry: visible ASCII,
// space, tab and bytes 0x80 and above (no other control characters, no DEL).
bool is_valid_header_value(std::string_view value);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a field, keeping earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended when there was none).
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every field of that name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quorlan_mcp::web::http

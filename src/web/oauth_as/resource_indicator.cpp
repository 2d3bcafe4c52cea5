/*
 * Decides whether a resource indicator names this service. Both sides are normalised through the
 * URL parser, then the resource is compared with the base URL and with the base plus "/mcp". A
 * resource that fails to parse never matches, and an empty list passes names_only_this_service.
 */
#include "web/oauth_as/resource_indicator.hpp"

#include <optional>

#include "common/url.hpp"

namespace quorlan_mcp::web::oauth_as {
namespace {

// The URL serialized, without one trailing "/"; the text itself when it does not parse.
std::optional<std::string> comparable(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  std::string out = parsed->serialize();
  // Only one trailing slash is dropped, so "h/" equals "h" but "h//" does not.
  if (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

bool names_this_service(std::string_view resource, std::string_view public_base_url) {
  const auto wanted = comparable(resource);
  if (!wanted) return false;
  std::string base = comparable(public_base_url).value_or(std::string(public_base_url));
  if (*wanted == base) return true;
  base += "/mcp";
  return *wanted == base;
}

bool names_only_this_service(const std::vector<std::string>& resources, std::string_view public_base_url) {
  for (const auto& resource : resources)
    if (!names_this_service(resource, public_base_url)) return false;
  return true;
}

}  // namespace quorlan_mcp::web::oauth_as

#pragma once
// Readings of a project's admin settings from the tracker's raw JSON: the values of
// its State field and its VCS integration processors.
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_mcp::tools::projects {

// One VCS integration processor as the tool prints it.
struct VcsProcessor {
  std::string type;
  bool enabled = false;
  std::string path;
  std::string server_url;

  static constexpr std::string_view json_name = "VcsProcessor";
  static constexpr auto json_members = std::tuple{
      json::member("$type", &VcsProcessor::type),
      json::member("enabled", &VcsProcessor::enabled),
      json::member("path", &VcsProcessor::path),
      json::member("serverUrl", &VcsProcessor::server_url),
  };
};

// The values of the first custom field named exactly "State" whose bundle holds a
// values array; none when no field qualifies. A value that does not read fails the
// whole list with "decode state value: {}".
std::expected<std::vector<quorlan_client::BundleValue>, std::string> read_state_values(
    const std::vector<json::Value>& custom_fields);

// plugins.vcsIntegrationSettings.processors, each element read leniently (a
// mismatched member reads as its empty value); none when the path is missing or
// "processors" is not an array.
std::vector<VcsProcessor> read_vcs_processors(const json::Value& project_settings);

}  // namespace quorlan_mcp::tools::projects

/*
 * Reads the tracker's raw JSON by hand: member and string_or_empty turn a missing key, a
 * non-object or a wrong type into nullptr or an empty string, so lookups nest without checks
 * between steps. read_state_values locates the State field's values and decodes each strictly,
 * while read_vcs_processors reads each processor leniently.
 */
#include "tools/project_settings.hpp"

#include <utility>

namespace quorlan_mcp::tools::projects {

namespace {

// The member `key` of an object; nothing for a missing key or a non-object.
const json::Value* member(const json::Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto found = value->find(key);
  // The pointer points into value and is valid only while that JSON lives.
  return found == value->end() ? nullptr : &*found;
}

std::string string_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The values array of the first field named "State" that has one.
const json::Value* state_values(const std::vector<json::Value>& custom_fields) {
  for (const json::Value& field : custom_fields) {
    const json::Value* name = member(member(&field, "field"), "name");
    // The name must equal "State" exactly, case included; a field without a string name is
    // skipped.
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != "State") continue;
    const json::Value* values = member(member(&field, "bundle"), "values");
    // A State field without a values array does not end the search, so a later State field can
    // still match.
    if (values != nullptr && values->is_array()) return values;
  }
  return nullptr;
}

}  // namespace

std::expected<std::vector<quorlan_client::BundleValue>, std::string> read_state_values(
    const std::vector<json::Value>& custom_fields) {
  std::vector<quorlan_client::BundleValue> out;
  const json::Value* values = state_values(custom_fields);
  if (values == nullptr) return out;
  out.reserve(values->size());
  for (const json::Value& element : *values) {
    auto value = json::from_value<quorlan_client::BundleValue>(element);
    if (!value) return std::unexpected("decode state value: " + value.error().to_string());
    out.push_back(std::move(*value));
  }
  return out;
}

std::vector<VcsProcessor> read_vcs_processors(const json::Value& project_settings) {
  std::vector<VcsProcessor> out;
  const json::Value* processors =
      member(member(member(&project_settings, "plugins"), "vcsIntegrationSettings"), "processors");
  if (processors == nullptr || !processors->is_array()) return out;
  out.reserve(processors->size());
  for (const json::Value& element : *processors) {
    const json::Value* enabled = member(&element, "enabled");
    out.push_back(VcsProcessor{
        .type = string_or_empty(member(&element, "$type")),
        .enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>(),
        .path = string_or_empty(member(&element, "path")),
        .server_url = string_or_empty(member(member(&element, "server"), "url")),
    });
  }
  return out;
}

}  // namespace quorlan_mcp::tools::projects

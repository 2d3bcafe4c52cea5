#pragma once
#include <string_view>
#include <vector>

namespace quorlan_mcp::web {

// One page template compiled into the binary: its file name and its text.
struct EmbeddedTemplate {
  std::string_view file_name;
  std::string_view text;
};

// All templates of src/web/templates, sorted by file name.
const std::vector<EmbeddedTemplate>& embedded_templates();

}  // namespace quorlan_mcp::web

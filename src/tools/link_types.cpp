// The issue link types tool.
#include <expected>
#include <utility>
#include <vector>

#include "quorlan-client/api_link_types.hpp"
#include "tools/tool_result.hpp"
#include "tools/issues.hpp"

namespace quorlan_mcp::tools::issues {

// Takes no arguments, fetches the tracker's link types and renders that answer or its error as the
// output.
ToolTask list_link_types(const quorlan_client::Client& client, NoArgs) {
  co_return render(co_await quorlan_client::list_link_types(client));
}

}  // namespace quorlan_mcp::tools::issues

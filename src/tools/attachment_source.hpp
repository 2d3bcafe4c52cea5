#pragma once
// What add_issue_attachment uploads: a local file named by the caller, or base64
// content that gets the caller's file name. All input checks of that tool live here.
#include <string>
#include <variant>

#include "server/mcp_error.hpp"
#include "tools/issues_args.hpp"

namespace quorlan_mcp::tools::attachments {

struct LocalFile {
  std::string path;  // as received
};

struct DecodedContent {
  std::string bytes;
  std::string file_name;  // a single plain path component
};

using UploadSource = std::variant<LocalFile, DecodedContent>;

enum class Transport { Stdio, Http };

// Chooses between file_path and content and checks (and decodes) content; every
// refusal is -32602. Over HTTP a file_path is refused: it would name a file of the
// machine running the service. Touches no file.
server::McpResult<UploadSource> choose_upload_source(issues::AddAttachmentArgs args, Transport transport);

// The metadata checks of a local file before it is uploaded (-32602): readable
// metadata and the size limit.
server::McpResult<void> check_local_file(const LocalFile& file);

}  // namespace quorlan_mcp::tools::attachments

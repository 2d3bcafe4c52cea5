#pragma once
// What add_issue_attachment uploads: a local file named by the caller, or base64
// content that gets the caller's file name. All input checks of that tool live here.
#include <string>
#include <variant>

#include "mcp/error.hpp"
#include "tools/attachment_files.hpp"
#include "tools/issues_args.hpp"

namespace quorlan_mcp::tools::attachments {

struct LocalFile {
  std::string path;  // as received
};

// Base64 content checked whole but not decoded: it is decoded in pieces where it is
// written (decode_into).
struct Base64Content {
  json::Text text;
  std::size_t size = 0;   // of the decoded bytes, within the limit
  std::string file_name;  // a single plain path component
};

using UploadSource = std::variant<LocalFile, Base64Content>;

enum class Transport { Stdio, Http };

// Chooses between file_path and content and checks content; every
// refusal is -32602. Over HTTP a file_path is refused: it would name a file of the
// machine running the service. Touches no file.
mcp::McpResult<UploadSource> choose_upload_source(issues::AddAttachmentArgs args, Transport transport);

// The bytes of a local file to upload, read through the descriptor it was opened
// with and never beyond the size limit. -32602 "cannot read {}: {}" when nothing at
// the path can be opened or its metadata read, -32602 "{} is {} bytes, which exceeds
// the {}-byte limit" over the limit, -32603 "read {}: {}" when it is there but cannot
// be read (permissions, a directory, not a regular file).
mcp::McpResult<std::string> load_local_file(const LocalFile& file);

// Decodes checked content into `file` in pieces of a bounded size; the text of the
// first write that fails.
IoResult decode_into(const Base64Content& content, StagingFile& file);

}  // namespace quorlan_mcp::tools::attachments

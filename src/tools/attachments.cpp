// The attachment tools: list, upload, download and delete.
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/base64.hpp"
#include "quorlan-client/api_attachments.hpp"
#include "tools/attachment_files.hpp"
#include "tools/attachment_source.hpp"
#include "tools/tool_result.hpp"
#include "tools/issues.hpp"

namespace quorlan_mcp::tools::issues {

namespace {

namespace att = attachments;
using quorlan_client::Attachment;
using quorlan_client::Client;

// The two ways of an upload; their references stay alive until the task ends.
ToolTask upload_content(const Client& client, const std::string& issue_id, const att::DecodedContent& content,
                        const mcp::CallContext& context) {
  const std::uint64_t sequence = att::next_upload_sequence();
  auto dir = att::UploadDir::create(att::upload_dir_path(att::system_temp_dir(), sequence));
  if (!dir) co_return std::unexpected(McpError::internal(std::move(dir.error())));

  // `dir` removes the file and itself on every way out of here.
  auto file = dir->write_file(content.file_name, content.bytes);
  if (!file) co_return std::unexpected(McpError::internal(std::move(file.error())));
  // A caller that has given up gets no upload.
  if (context.is_cancelled()) co_return std::unexpected(McpError::internal("request cancelled"));
  co_return render(co_await quorlan_client::upload_attachment(client, issue_id, *file));
}

ToolTask upload_file(const Client& client, const std::string& issue_id, const att::LocalFile& file) {
  auto content = att::load_local_file(file);
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return render(co_await quorlan_client::upload_attachment_content(client, issue_id, file.path, *content));
}

}  // namespace

ToolTask list_issue_attachments(const Client& client, IssueIdArgs args) {
  co_return render(co_await quorlan_client::list_attachments(client, args.issue_id));
}

ToolTask add_issue_attachment(const Client& client, AddAttachmentArgs args, const mcp::CallContext& context) {
  // A signed-in caller came over HTTP: a file_path would name a file of the service's machine.
  const auto transport = context.auth ? att::Transport::Http : att::Transport::Stdio;
  const std::string issue_id = args.issue_id;
  auto source = att::choose_upload_source(std::move(args), transport);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (const auto* file = std::get_if<att::LocalFile>(&*source))
    co_return co_await upload_file(client, issue_id, *file);
  co_return co_await upload_content(client, issue_id, std::get<att::DecodedContent>(*source), context);
}

ToolTask get_issue_attachment(const Client& client, AttachmentIdArgs args) {
  auto list = co_await quorlan_client::list_attachments(client, args.issue_id);
  if (!list) co_return std::unexpected(api_error(list.error()));

  const Attachment* found = nullptr;
  for (const Attachment& attachment : *list) {
    if (attachment.id == args.attachment_id) {
      found = &attachment;
      break;
    }
  }
  if (!found)
    co_return std::unexpected(
        McpError::invalid_params("no attachment with id " + args.attachment_id + " on issue " + args.issue_id));
  // Downloads are held to the upload limit.
  auto body = co_await quorlan_client::download_attachment(client, *found, att::kMaxAttachmentBytes);
  if (!body) co_return std::unexpected(api_error(body.error()));

  json::Value result = json::Value::object();
  result["id"] = found->id;
  result["name"] = found->name;
  result["url"] = found->url;
  result["size"] = found->size;
  result["mimeType"] = found->mime_type;
  result["content_base64"] = common::base64_encode(*body);
  co_return to_pretty_json(result);
}

ToolTask delete_issue_attachment(const Client& client, AttachmentIdArgs args) {
  auto deleted = co_await quorlan_client::delete_attachment(client, args.issue_id, args.attachment_id);
  if (!deleted) co_return std::unexpected(api_error(deleted.error()));
  co_return to_pretty_json(ok_object({{"issue_id", args.issue_id}, {"attachment_id", args.attachment_id}}));
}

}  // namespace quorlan_mcp::tools::issues

// The attachment tools: list, upload, download and delete.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/call_on.hpp"
#include "common/memory_budget.hpp"
#include "common/read_only_mapping.hpp"
#include "common/spool.hpp"
#include "mcp/answer_room.hpp"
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

// `work()`, run on the call's blocking executor, or in place when it has none.
template <class F>
common::Task<std::invoke_result_t<F&>> run_blocking(const mcp::CallContext& context, F work) {
  if (!context.blocking) co_return work();
  co_return co_await common::call_on(context.blocking, std::move(work));
}

using Room = common::MemoryBudget::Reservation;

// Whose room a payload takes: the signed-in caller's, as its request body did; on
// stdio, and for a call nobody signed, the one without a name.
std::string payload_owner(const mcp::CallContext& context) {
  return context.auth ? mcp::payload_owner(context.auth->user_id) : std::string();
}

// Makes `room` hold room for `bytes` of payload, as the caller's: gives back what is
// beyond, waits in turn for what is missing, up to the call's payload_wait. A call
// without a budget takes none.
common::Task<McpResult<void>> hold_room(const mcp::CallContext& context, Room& room, std::size_t bytes) {
  if (!context.payloads) co_return McpResult<void>{};
  if (bytes <= room.bytes()) {
    room.shrink_to(bytes);
    co_return McpResult<void>{};
  }
  auto more = co_await context.payloads->reserve(payload_owner(context), bytes - room.bytes(), context.payload_wait);
  if (!more) co_return std::unexpected(McpError::internal(std::string(kPayloadBusyText)));
  room.absorb(std::move(*more));
  co_return McpResult<void>{};
}

// Room for `bytes` of payload in the call's budget, waiting briefly for it.
common::Task<McpResult<Room>> reserve_payload(const mcp::CallContext& context, std::size_t bytes) {
  Room room;
  if (auto held = co_await hold_room(context, room, bytes); !held) co_return std::unexpected(std::move(held.error()));
  co_return room;
}

// The file of an upload from content, in a directory of its own; the upload sends
// its bytes from a read-only mapping of it.
struct StagedFile {
  std::optional<att::UploadDir> dir;  // removes the file and itself when it goes
  std::string path;
  common::ReadOnlyMapping bytes;
};

// The staged file, or the local failure to write it (its directory gone already).
using Staged = std::variant<StagedFile, McpError>;

// Decodes the content into its file piece by piece: the decoded bytes are never
// held whole in memory.
Staged stage_upload(const att::Base64Content& content) {
  auto dir = att::UploadDir::create(att::upload_dir_path(att::system_temp_dir(), att::next_upload_sequence()));
  if (!dir) return McpError::internal(std::move(dir.error()));
  auto file = dir->create_file(content.file_name);
  if (!file) return McpError::internal(std::move(file.error()));
  if (auto written = att::decode_into(content, *file); !written) return McpError::internal(std::move(written.error()));
  std::string path = file->path();
  auto bytes = file->finish();
  if (!bytes) return McpError::internal(std::move(bytes.error()));
  return StagedFile{std::move(*dir), std::move(path), std::move(*bytes)};
}

// Removes the staged file, its mapping and its directory on the call's blocking executor.
common::Task<void> remove_staged(StagedFile& file, const mcp::CallContext& context) {
  co_await run_blocking(context, [&file] {
    file.bytes = common::ReadOnlyMapping();
    file.dir.reset();
    return true;
  });
}

// The two ways of an upload; their references stay alive until the task ends. The
// file work runs on the call's blocking executor.
ToolTask upload_content(const Client& client, const std::string& issue_id, att::Base64Content& content,
                        const mcp::CallContext& context) {
  // The text goes once decoded: a shared one lets its body go.
  Staged staged = co_await run_blocking(context, [&content] {
    Staged done = stage_upload(content);
    content.text = json::Text();
    return done;
  });
  if (auto* failed = std::get_if<McpError>(&staged)) co_return std::unexpected(std::move(*failed));
  // The directory is removed before the task ends; an exception, or a task destroyed
  // while it waits, removes it in place.
  auto& file = std::get<StagedFile>(staged);
  // A caller that has given up gets no upload.
  if (context.is_cancelled()) {
    co_await remove_staged(file, context);
    co_return std::unexpected(McpError::internal("request cancelled"));
  }

  auto uploaded = co_await quorlan_client::upload_attachment_content(client, issue_id, file.path, file.bytes.view());
  co_await remove_staged(file, context);
  co_return render(std::move(uploaded));
}

ToolTask upload_file(const Client& client, const std::string& issue_id, const att::LocalFile& file,
                     const mcp::CallContext& context) {
  // Room for the bytes the file has now, at most the limit, before they are read.
  const std::size_t size = co_await run_blocking(context, [&file] {
    std::error_code ec;
    const std::uintmax_t reported = std::filesystem::file_size(file.path, ec);
    return ec ? std::size_t{0} : static_cast<std::size_t>(std::min<std::uintmax_t>(reported, att::kMaxAttachmentBytes));
  });
  auto room = co_await reserve_payload(context, size);
  if (!room) co_return std::unexpected(std::move(room.error()));
  auto content = co_await run_blocking(context, [&file] { return att::load_local_file(file); });
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return render(co_await quorlan_client::upload_attachment_content(client, issue_id, file.path, *content));
}

// What comes before and after the base64 text in the tool's text of a download.
constexpr std::string_view kContent = ",\n  \"content_base64\": \"";
constexpr std::string_view kEnd = "\"\n}";

// The tool's text of a download up to its base64 text: the attachment's fields in the
// pretty layout, then the opening of "content_base64".
std::string download_head(const Attachment& attachment) {
  json::Value fields = json::Value::object();
  fields["id"] = attachment.id;
  fields["name"] = attachment.name;
  fields["url"] = attachment.url;
  fields["size"] = attachment.size;
  fields["mimeType"] = attachment.mime_type;
  std::string head = json::to_pretty(fields);
  head.resize(head.size() - 2);  // without its closing "\n}"
  head += kContent;
  return head;
}

// The whole text: the head, the bytes in base64, encoded straight into a text of its
// exact size (base64 needs no escaping), never held as a JSON value and printed again.
std::string download_text(const Attachment& attachment, std::string_view bytes) {
  const std::string head = download_head(attachment);
  std::string text;
  text.reserve(head.size() + common::base64_encoded_size(bytes.size()) + kEnd.size());
  text += head;
  common::base64_append(text, bytes);
  text += kEnd;
  return text;
}

// The room a download through a spool file holds: its pieces on their way to the file
// and back out, whatever its size.
constexpr std::size_t kSpooledDownloadRoom = 1024 * 1024;

// A download that waits in a spool file: the tracker's bytes go to the file as they
// come, and the answer is written from it (AnswerRoom::spooled); the tool's text here
// is its head and tail only. The tracker's failure, a full spool or disk, is known
// before the answer starts.
ToolTask spooled_download(const Client& client, const Attachment& found, const mcp::CallContext& context) {
  Room room;
  auto held = co_await hold_room(context, room, kSpooledDownloadRoom);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Captured by reference: see the g++ 12 notes on coroutine arguments.
  common::Spool& spool = *context.spool;
  auto file = co_await run_blocking(context, [&spool] { return spool.create_file(); });
  if (!file) co_return std::unexpected(McpError::internal(file.error().message()));
  auto shared = std::make_shared<common::SpoolFile>(std::move(*file));
  auto bytes = co_await quorlan_client::download_attachment_to_file(client, found, att::kMaxAttachmentBytes, shared);
  if (!bytes) co_return std::unexpected(api_error(bytes.error()));
  std::string head = download_head(found);
  std::string text = head + std::string(kEnd);
  if (!context.answer_room) {
    // Nobody can take the file: the text is made whole here, off the loop.
    mcp::SpooledText spooled{std::move(head), shared, std::string(kEnd)};
    auto whole = co_await run_blocking(context, [&spooled] { return mcp::materialize(spooled); });
    if (!whole) co_return std::unexpected(McpError::internal(whole.error().message()));
    co_return std::move(*whole);
  }
  context.answer_room->spooled = mcp::SpooledText{std::move(head), std::move(shared), std::string(kEnd)};
  context.answer_room->room.absorb(std::move(room));
  co_return text;
}

// The room a download of `bytes` needs at its peak.
std::size_t download_room(std::size_t bytes) { return 2 * common::base64_encoded_size(bytes); }

// choose_upload_source on the call's blocking executor: the arguments go with it.
common::Task<McpResult<att::UploadSource>> choose_source_blocking(AddAttachmentArgs args, att::Transport transport,
                                                                  const mcp::CallContext& context) {
  co_return co_await run_blocking(context, [&args, transport] {
    return att::choose_upload_source(std::move(args), transport);
  });
}

}  // namespace

ToolTask list_issue_attachments(const Client& client, IssueIdArgs args) {
  co_return render(co_await quorlan_client::list_attachments(client, args.issue_id));
}

ToolTask add_issue_attachment(const Client& client, AddAttachmentArgs args, const mcp::CallContext& context) {
  // A signed-in caller came over HTTP: a file_path would name a file of the service's machine.
  const auto transport = context.auth ? att::Transport::Http : att::Transport::Stdio;
  const std::string issue_id = args.issue_id;
  // Content is decoded in pieces into its staged file, whose bytes are the page
  // cache's: it takes no room beyond the text the request already holds. Large
  // content is checked, and its text let go, on the blocking executor.
  const bool large = args.content && args.content->size() > common::MemoryBudget::kLargePayloadBytes;
  McpResult<att::UploadSource> source;
  if (large)
    source = co_await choose_source_blocking(std::move(args), transport, context);
  else
    source = att::choose_upload_source(std::move(args), transport);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (const auto* file = std::get_if<att::LocalFile>(&*source))
    co_return co_await upload_file(client, issue_id, *file, context);
  co_return co_await upload_content(client, issue_id, std::get<att::Base64Content>(*source), context);
}

ToolTask get_issue_attachment(const Client& client, AttachmentIdArgs args, const mcp::CallContext& context) {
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
  if (context.spool) {
    auto spooled = co_await spooled_download(client, *found, context);
    co_return spooled;
  }
  // The room of the whole download, asked for once from the listed size before the
  // tracker is asked: the bytes as they arrive and their base64 text together, then
  // the text and its printed answer together (2 x the text covers both). Bytes past
  // the listed size take room of their own as they arrive.
  const auto listed = static_cast<std::uint64_t>(std::max<decltype(found->size)>(found->size, 0));
  Room room;
  std::size_t prepaid = 0;
  if (listed <= att::kMaxAttachmentBytes) {
    prepaid = static_cast<std::size_t>(listed);
    auto held = co_await hold_room(context, room, download_room(prepaid));
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!context.payloads) prepaid = 0;
  }
  // Held to the upload limit; a listed size over it is refused before anything is sent.
  auto body = co_await quorlan_client::download_attachment(client, *found, att::kMaxAttachmentBytes, prepaid);
  if (!body) co_return std::unexpected(api_error(body.error()));
  // The bytes that came, now in the download's own room (rarely more than listed).
  room.absorb(std::move(body->room));
  auto held = co_await hold_room(context, room, download_room(body->bytes.size()));
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The text is written, and the bytes let go, on the blocking executor: work in
  // proportion to the payload stays off the event loop.
  auto& downloaded = *body;
  auto text = co_await run_blocking(context, [found, &downloaded] {
    std::string printed = download_text(*found, downloaded.bytes);
    downloaded = quorlan_client::Body{};
    return McpResult<std::string>(std::move(printed));
  });
  // The answer keeps the room until it is written.
  if (context.answer_room) context.answer_room->room.absorb(std::move(room));
  co_return text;
}

ToolTask delete_issue_attachment(const Client& client, AttachmentIdArgs args) {
  auto deleted = co_await quorlan_client::delete_attachment(client, args.issue_id, args.attachment_id);
  if (!deleted) co_return std::unexpected(api_error(deleted.error()));
  co_return to_pretty_json(ok_object({{"issue_id", args.issue_id}, {"attachment_id", args.attachment_id}}));
}

}  // namespace quorlan_mcp::tools::issues

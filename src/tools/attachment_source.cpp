/*
 * Turns add_issue_attachment's arguments into an upload source and checks them: exactly one of
 * file_path and content, no file_path over HTTP, and for content a filename, a valid upload file
 * name, valid base64 and a decoded size within kMaxAttachmentBytes. Content is sized without being
 * decoded; decode_into later decodes it in kDecodePiece pieces into a staging file.
 * load_local_file maps read_local_file's failure kinds to invalid-params or internal errors, and
 * base64_error_text rebuilds the decoder's message texts from common::Base64Error.
 */
#include "tools/attachment_source.hpp"

#include <utility>

#include "common/base64.hpp"
#include "quorlan-client/api_attachments.hpp"
#include "tools/attachment_files.hpp"

namespace quorlan_mcp::tools::attachments {

namespace {

using mcp::McpError;
using mcp::McpResult;

// The decoder's text: "Invalid symbol {byte}, offset {offset}.", "Invalid input
// length: {length}", "Invalid padding" or "Invalid last symbol {byte}, offset {offset}.".
std::string base64_error_text(const common::Base64Error& error) {
  using Kind = common::Base64Error::Kind;
  // Built for every kind, though only invalid_symbol and invalid_last_symbol use it.
  const std::string at = std::to_string(error.byte) + ", offset " + std::to_string(error.offset) + ".";
  switch (error.kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + at;
    case Kind::invalid_length:
      // The length in this text is taken from the error's offset field.
      return "Invalid input length: " + std::to_string(error.offset);
    case Kind::invalid_padding:
      return "Invalid padding";
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + at;
  }
  // Reached only by a kind value outside the enumerators the switch names.
  return "Invalid padding";
}

McpError not_base64(const common::Base64Error& error) {
  return McpError::invalid_params("content is not valid base64: " + base64_error_text(error));
}

std::string limit_text(std::uint64_t size) {
  return std::to_string(size) + " bytes, which exceeds the " + std::to_string(kMaxAttachmentBytes) + "-byte limit";
}

// The decoded bytes of one piece written at a time.
constexpr std::size_t kDecodePiece = 192 * 1024;

McpResult<UploadSource> from_content(json::Text content, const std::optional<std::string>& filename) {
  // The filename is checked before the content, so a missing filename is reported even when the
  // base64 is also invalid.
  if (!filename) return std::unexpected(McpError::invalid_params("filename is required when uploading base64 content"));
  auto file_name = quorlan_client::upload_file_name(*filename);
  if (!file_name) return std::unexpected(McpError::invalid_params("filename is not a valid file name"));

  // Checked whole before anything is decoded, so refused content costs no copy.
  auto size = common::base64_decoded_size(content.view());
  if (!size) return std::unexpected(not_base64(size.error()));
  // The limit applies to the decoded size, so a text about a third longer than the limit can still
  // pass.
  if (*size > kMaxAttachmentBytes) return std::unexpected(McpError::invalid_params("attachment is " + limit_text(*size)));
  return Base64Content{std::move(content), *size, std::move(*file_name)};
}

}  // namespace

McpResult<UploadSource> choose_upload_source(issues::AddAttachmentArgs args, Transport transport) {
  // Neither source is checked first, then both; the transport matters only once a single file_path
  // remains.
  if (!args.file_path && !args.content)
    return std::unexpected(McpError::invalid_params("provide a file_path or base64 content to upload"));
  if (args.file_path && args.content)
    return std::unexpected(McpError::invalid_params("provide either file_path or content, not both"));
  if (args.file_path) {
    if (transport == Transport::Http)
      return std::unexpected(McpError::invalid_params(
          "file_path cannot be used over the HTTP transport: it would name a file on the server, not on your "
          "machine; send the file as base64 content with a filename instead"));
    return LocalFile{std::move(*args.file_path)};
  }
  // The filename is consulted only for content; alongside a file_path it is never read.
  return from_content(std::move(*args.content), args.filename);
}

IoResult decode_into(const Base64Content& content, StagingFile& file) {
  // Starts as success, so if the callback never runs the result is success.
  IoResult written;
  (void)common::base64_decode_pieces(content.text.view(), common::Base64Form::standard, kDecodePiece,
                                     [&](std::string_view piece) {
                                       // Keeps the failing write's text; the decoder's own result
                                       // is cast away because from_content already validated the
                                       // text.
                                       written = file.write(piece);
                                       return written.has_value();
                                     });
  return written;
}

McpResult<std::string> load_local_file(const LocalFile& file) {
  using Kind = LocalReadFailure::Kind;
  auto bytes = read_local_file(file.path, kMaxAttachmentBytes);
  if (bytes) return std::move(*bytes);
  const LocalReadFailure& failure = bytes.error();
  // NotFound and TooLarge become invalid-params errors; Unreadable breaks out to the internal
  // error below.
  switch (failure.kind) {
    case Kind::NotFound:
      return std::unexpected(McpError::invalid_params("cannot read " + file.path + ": " + failure.reason));
    case Kind::TooLarge:
      return std::unexpected(McpError::invalid_params(file.path + " is " + limit_text(failure.size)));
    case Kind::Unreadable:
      break;
  }
  return std::unexpected(McpError::internal("read " + file.path + ": " + failure.reason));
}

}  // namespace quorlan_mcp::tools::attachments

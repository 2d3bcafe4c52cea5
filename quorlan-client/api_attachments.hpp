#pragma once
// An issue's attachments: listing, uploading, downloading and deleting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// The attachments of an issue.
Task<ApiResult<std::vector<Attachment>>> list_attachments(const Client& client, std::string_view issue_id);
// Uploads the regular file at `path` as a new attachment named after the path's final
// component; returns the attachments the tracker created. The file is read before
// anything is sent ("read {}: {}"), and never beyond the size it had when opened.
Task<ApiResult<std::vector<Attachment>>> upload_attachment(const Client& client, std::string_view issue_id,
                                                           std::string_view path);
// Reads the file at `path` as upload_attachment reads it, with its failure texts: for
// a caller that reads elsewhere than where it uploads.
ApiResult<std::string> read_upload_file(std::string_view path);
// Uploads `content`, read by the caller from the file at `path`, as upload_attachment
// would upload that file.
Task<ApiResult<std::vector<Attachment>>> upload_attachment_content(const Client& client, std::string_view issue_id,
                                                                   std::string_view path, std::string_view content);

// The final component of a path as the upload names the file, or nothing when the
// path has no ordinary final component (empty, the root, "." or "..").
std::optional<std::string> upload_file_name(std::string_view path);

// The bytes of a listed attachment, read from base URL + its url with Accept */*, at
// most `max_bytes` of them. Refused before anything is sent when the url is not a
// path on the tracker ("attachment {id} has a url that is not a path on the tracker
// ({url}); refusing to download it") or the listed size is over the limit
// ("attachment {id} is {size} bytes, which exceeds the {max}-byte download limit");
// a body that turns out longer is dropped at the limit ("attachment {id} is larger
// than the {max}-byte download limit; the download was stopped"). The bytes come
// with the room they took in the client's payload budget as they arrived, past the
// `prepaid` bytes the caller holds room for already.
Task<ApiResult<Body>> download_attachment(const Client& client, const Attachment& attachment,
                                          std::uint64_t max_bytes, std::size_t prepaid = 0);

// As download_attachment, with the same checks and texts, the bytes written to `file`
// (a spool file) as they come instead of held: the number of bytes. A file that
// cannot keep them fails with the spool's own text.
Task<ApiResult<std::uint64_t>> download_attachment_to_file(const Client& client, const Attachment& attachment,
                                                           std::uint64_t max_bytes,
                                                           std::shared_ptr<quorlan_mcp::common::SpoolFile> file);

// One DELETE of the attachment; any 2xx answer is success.
Task<ApiResult<void>> delete_attachment(const Client& client, std::string_view issue_id,
                                        std::string_view attachment_id);

}  // namespace quorlan_client

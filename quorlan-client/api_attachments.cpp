// Listing, uploading, downloading and deleting an issue's attachments.
#include "quorlan-client/api_attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "common/os_error.hpp"

namespace quorlan_client {

using quorlan_mcp::common::os_error_text;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<ApiError> read_failure(std::string_view path, std::string_view reason) {
  return std::unexpected(ApiError::message("read " + std::string(path) + ": " + std::string(reason)));
}

std::string attachments_path(std::string_view issue_id) {
  return "/api/issues/" + percent_encode_unreserved(issue_id) + "/attachments";
}

// The list, and the answer to an upload, with the attachment projection.
std::string attachments_with_fields(std::string_view issue_id) {
  return attachments_path(issue_id) + "?fields=" + std::string(kAttachmentFields);
}

// An attachment's url is joined to the base URL only when it is a path on the tracker
// itself: anything else could move the host (and the bearer token) elsewhere, as
// "@other.host", "//other.host", "https://..." or "/\other.host" would.
bool is_tracker_path(std::string_view url) {
  if (url.empty() || url[0] != '/' || url.starts_with("//")) return false;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string download_limit_text(std::uint64_t max_bytes) {
  return "the " + std::to_string(max_bytes) + "-byte download limit";
}

}  // namespace

// Reads a whole regular file, never beyond the size it had when it was opened: a file
// that grows meanwhile is cut at that size, and devices, pipes and sockets are refused
// before a single byte is read, so the read always ends.
ApiResult<std::string> read_upload_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return read_failure(path, "file name contained an unexpected NUL byte");

  const std::string name(path);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return read_failure(path, os_error_text(errno));
  FileDescriptor file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return read_failure(path, os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return read_failure(path, os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return read_failure(path, os_error_text(EINVAL));

  const auto size = static_cast<std::size_t>(info.st_size);
  std::string bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return read_failure(path, os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    return read_failure(path, os_error_text(ENOMEM));
  }
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failure(path, os_error_text(errno));
    }
    if (got == 0) break;  // the file shrank since it was measured
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::optional<std::string> upload_file_name(std::string_view path) {
  // Components as a path parser sees them: repeated and trailing separators and
  // every "." but a leading one are dropped.
  std::string_view last;
  bool any = false;
  bool last_is_root = false;
  if (path.starts_with('/')) {
    any = true;
    last_is_root = true;
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    const bool leading = first && pos == 0;
    first = false;
    pos = end + 1;
    if (part.empty()) continue;
    if (part == "." && !leading) continue;
    last = part;
    any = true;
    last_is_root = false;
  }
  if (!any || last_is_root || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

Task<ApiResult<std::vector<Attachment>>> list_attachments(const Client& client, std::string_view issue_id) {
  auto list = co_await client.get_json<std::vector<Attachment>>(attachments_with_fields(issue_id));
  if (!list) co_return std::unexpected(ApiError(std::move(list.error())));
  co_return std::move(*list);
}

Task<ApiResult<std::vector<Attachment>>> upload_attachment(const Client& client, std::string_view issue_id,
                                                           std::string_view path) {
  auto content = read_upload_file(path);
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return co_await upload_attachment_content(client, issue_id, path, *content);
}

Task<ApiResult<std::vector<Attachment>>> upload_attachment_content(const Client& client, std::string_view issue_id,
                                                                   std::string_view path, std::string_view content) {
  auto file_name = upload_file_name(path);
  if (!file_name) co_return std::unexpected(ApiError::message("invalid filename: " + std::string(path)));

  MultipartFile form{.field_name = "file", .file_name = std::move(*file_name), .content = content};
  auto created = co_await client.post_multipart_json<std::vector<Attachment>>(attachments_with_fields(issue_id), form);
  if (!created) co_return std::unexpected(ApiError(std::move(created.error())));
  co_return std::move(*created);
}

namespace {

// Why a download is refused before anything is sent, if it is.
std::optional<ApiError> refused_download(const Attachment& attachment, std::uint64_t max_bytes) {
  if (!is_tracker_path(attachment.url))
    return ApiError::message("attachment " + attachment.id + " has a url that is not a path on the tracker (" +
                             attachment.url + "); refusing to download it");
  if (attachment.size > 0 && static_cast<std::uint64_t>(attachment.size) > max_bytes)
    return ApiError::message("attachment " + attachment.id + " is " + std::to_string(attachment.size) +
                             " bytes, which exceeds " + download_limit_text(max_bytes));
  return std::nullopt;
}

ApiError failed_download(const Attachment& attachment, std::uint64_t max_bytes, ClientError error) {
  if (error.as<ClientError::TooLarge>())
    return ApiError::message("attachment " + attachment.id + " is larger than " + download_limit_text(max_bytes) +
                             "; the download was stopped");
  return ApiError(std::move(error));
}

}  // namespace

Task<ApiResult<Body>> download_attachment(const Client& client, const Attachment& attachment,
                                          std::uint64_t max_bytes, std::size_t prepaid) {
  if (auto refused = refused_download(attachment, max_bytes)) co_return std::unexpected(std::move(*refused));
  auto body = co_await client.get_with_retry(client.base_url() + attachment.url, "*/*", max_bytes, prepaid);
  if (body) co_return std::move(*body);
  co_return std::unexpected(failed_download(attachment, max_bytes, std::move(body.error())));
}

Task<ApiResult<std::uint64_t>> download_attachment_to_file(const Client& client, const Attachment& attachment,
                                                           std::uint64_t max_bytes,
                                                           std::shared_ptr<quorlan_mcp::common::SpoolFile> file) {
  if (auto refused = refused_download(attachment, max_bytes)) co_return std::unexpected(std::move(*refused));
  auto bytes = co_await client.get_to_file(client.base_url() + attachment.url, "*/*", max_bytes, std::move(file));
  if (bytes) co_return *bytes;
  co_return std::unexpected(failed_download(attachment, max_bytes, std::move(bytes.error())));
}

Task<ApiResult<void>> delete_attachment(const Client& client, std::string_view issue_id,
                                        std::string_view attachment_id) {
  auto deleted = co_await client.delete_(attachments_path(issue_id) + "/" + percent_encode_unreserved(attachment_id));
  if (!deleted) co_return std::unexpected(ApiError(std::move(deleted.error())));
  co_return ApiResult<void>{};
}

}  // namespace quorlan_client

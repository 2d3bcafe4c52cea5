#pragma once
// The local file steps of attachment uploads: the size limit, the system's I/O error
// texts, and the temporary directory that gives base64 content its file name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/os_error.hpp"
#include "common/read_only_mapping.hpp"
#include <string>
#include <string_view>

namespace quorlan_mcp::tools::attachments {

// Uploads of at most this many bytes are accepted.
inline constexpr std::uint64_t kMaxAttachmentBytes = 26214400;

using common::os_error_text;

// The text of a local I/O failure.
using IoResult = std::expected<void, std::string>;

// Why a local file was not read for its upload.
struct LocalReadFailure {
  enum class Kind {
    NotFound,    // nothing at the path can be opened, and its metadata cannot be read either
    TooLarge,    // more bytes than the limit
    Unreadable,  // there, but not readable: permissions, not a regular file, a read error
  };
  Kind kind = Kind::NotFound;
  std::string reason;      // the I/O error's text (NotFound, Unreadable)
  std::uint64_t size = 0;  // TooLarge: the size the file reports, or the bytes read when it grew
};

// Opens the file at `path` (symbolic links followed) and reads it through that one
// descriptor, never more than `max_bytes` + 1 bytes: a file reporting more than
// `max_bytes` is refused before anything is read, and one that turns out longer while
// read is refused then. Only regular files are read, whatever size they report (a
// /proc file reports 0). A path holding a NUL byte is NotFound with "file name
// contained an unexpected NUL byte".
std::expected<std::string, LocalReadFailure> read_local_file(std::string_view path, std::uint64_t max_bytes);

// TMPDIR as it is set (even empty), else "/tmp"; read anew at each call.
std::string system_temp_dir();

// The next number of the process-wide upload counter (0 first; one atomic step).
std::uint64_t next_upload_sequence();

// "{temp_dir}/qnmcp-attach-{pid}-{sequence}".
std::filesystem::path upload_dir_path(std::string_view temp_dir, std::uint64_t sequence);

// The file of an upload from content while it is written, open for reading and
// writing; finish() maps what was written.
class StagingFile {
 public:
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  const std::string& path() const { return path_; }
  // Appends `bytes` whole.
  IoResult write(std::string_view bytes);
  // Closes the file (its failure reported) and gives its bytes, mapped read-only.
  std::expected<common::ReadOnlyMapping, std::string> finish();

 private:
  friend class UploadDir;
  StagingFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
  std::size_t written_ = 0;
};

// A directory of its own holding the one file of an upload from content. Creating it
// never reuses anything that exists; the file and then the directory are removed
// when the value goes, whatever happened in between.
class UploadDir {
 public:
  // Creates the missing parents of `path` (default permissions), then `path` itself
  // as a new directory open to the owner only.
  static std::expected<UploadDir, std::string> create(std::filesystem::path path);

  UploadDir(UploadDir&& other) noexcept;
  UploadDir& operator=(UploadDir&&) = delete;
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;
  ~UploadDir();

  const std::filesystem::path& path() const { return path_; }

  // Creates the file `name` (a single path component) in the directory, to be written.
  std::expected<StagingFile, std::string> create_file(std::string_view name);

 private:
  explicit UploadDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;  // empty once moved from
  std::optional<std::filesystem::path> file_;
};

}  // namespace quorlan_mcp::tools::attachments

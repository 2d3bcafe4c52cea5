#include "tools/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace quorlan_mcp::tools::attachments {

namespace {

constexpr std::string_view kNulInName = "file name contained an unexpected NUL byte";
// The first read of a file that reports a small size (or none) asks for this much.
constexpr std::uint64_t kReadStep = 64 * 1024;

// The one piece of mutable state the tools share: numbers for upload directories.
std::atomic<std::uint64_t> upload_sequence{0};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure a deferred close would hide.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

IoResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes `dir` and its missing ancestors with default permissions, like `mkdir -p`;
// an existing directory is fine. 0, or the errno of the mkdir that failed (so a
// TMPDIR naming a regular file gives EEXIST, as mkdir itself reports it).
int make_parents(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (const int parent = make_parents(dir.parent_path()); parent != 0) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    error = errno;
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

}  // namespace


std::expected<std::string, LocalReadFailure> read_local_file(std::string_view path, std::uint64_t max_bytes) {
  using Kind = LocalReadFailure::Kind;
  const auto failed = [](Kind kind, std::string reason, std::uint64_t size = 0) {
    return std::unexpected(LocalReadFailure{.kind = kind, .reason = std::move(reason), .size = size});
  };
  if (has_nul(path)) return failed(Kind::NotFound, std::string(kNulInName));

  const std::string name(path);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int open_error = errno;
    // A file whose metadata can be read is there: its open failed as a read.
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return failed(Kind::NotFound, os_error_text(errno));
    return failed(Kind::Unreadable, os_error_text(open_error));
  }
  Descriptor file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failed(Kind::Unreadable, os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return failed(Kind::Unreadable, os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return failed(Kind::Unreadable, os_error_text(EINVAL));
  const auto reported = static_cast<std::uint64_t>(info.st_size);
  if (reported > max_bytes) return failed(Kind::TooLarge, {}, reported);

  // One byte beyond the limit is enough to know a file is too large.
  const std::uint64_t cap = max_bytes + 1;
  std::string bytes;
  std::size_t filled = 0;
  try {
    bytes.resize(static_cast<std::size_t>(std::min(cap, std::max<std::uint64_t>(reported + 1, kReadStep))));
    while (true) {
      if (filled == bytes.size()) {
        if (filled == cap) break;
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2)));
      }
      const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return failed(Kind::Unreadable, os_error_text(errno));
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return failed(Kind::Unreadable, os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    return failed(Kind::Unreadable, os_error_text(ENOMEM));
  }
  if (filled > max_bytes) return failed(Kind::TooLarge, {}, filled);
  bytes.resize(filled);
  return bytes;
}

std::string system_temp_dir() {
  const char* value = std::getenv("TMPDIR");
  return value ? std::string(value) : std::string("/tmp");
}

std::uint64_t next_upload_sequence() { return upload_sequence.fetch_add(1); }

std::filesystem::path upload_dir_path(std::string_view temp_dir, std::uint64_t sequence) {
  return std::filesystem::path(temp_dir) /
         ("qnmcp-attach-" + std::to_string(::getpid()) + "-" + std::to_string(sequence));
}

std::expected<UploadDir, std::string> UploadDir::create(std::filesystem::path path) {
  if (const int error = make_parents(path.parent_path()); error != 0) return std::unexpected(os_error_text(error));
  // mkdir fails with EEXIST for anything of that name, a symbolic link included.
  if (::mkdir(path.c_str(), S_IRWXU) != 0) return std::unexpected(os_error_text(errno));
  return UploadDir(std::move(path));
}

UploadDir::UploadDir(UploadDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::exchange(other.file_, std::nullopt)) {}

UploadDir::~UploadDir() {
  if (file_) ::unlink(file_->c_str());
  if (!path_.empty()) ::rmdir(path_.c_str());
}

std::expected<StagingFile, std::string> UploadDir::create_file(std::string_view name) {
  if (has_nul(name)) return std::unexpected(std::string(kNulInName));
  std::filesystem::path file = path_ / std::string(name);
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  file_ = file;
  return StagingFile(fd, file.string());
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), written_(other.written_) {}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult StagingFile::write(std::string_view bytes) {
  auto written = write_all(fd_, bytes);
  if (written) written_ += bytes.size();
  return written;
}

std::expected<common::ReadOnlyMapping, std::string> StagingFile::finish() {
  auto mapped = common::ReadOnlyMapping::of(fd_, written_);
  Descriptor file(std::exchange(fd_, -1));
  if (file.close() != 0) return std::unexpected(os_error_text(errno));
  if (!mapped) return std::unexpected(os_error_text(mapped.error()));
  return std::move(*mapped);
}

}  // namespace quorlan_mcp::tools::attachments

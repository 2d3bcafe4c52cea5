/*
 * Spool files on raw POSIX descriptors. A Spool keeps two atomic counters that all its files
 * share: the bytes held against the cap and the number of files open. A SpoolFile takes room under
 * the cap before each write that grows it. It gives that room back when the write fails, when the
 * file is cleared and when it is closed, so in_use_ equals the sum of the open files' sizes. Each
 * SpoolFile holds a shared_ptr to its Spool, which keeps the Spool alive; the Private tag confines
 * construction to create, which makes the shared_ptr that shared_from_this needs.
 */
#include "common/spool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "common/os_error.hpp"

namespace quorlan_mcp::common {
namespace {

// An unlinked file in `dir`: O_TMPFILE, else a named file removed at once.
int open_unlinked(const std::string& dir, int& error) {
  // O_TMPFILE is given the directory's path and makes a file with no name; mode 0600 gives access
  // to the owner only.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  error = errno;
  // Only EOPNOTSUPP, EISDIR and EINVAL fall back to a named file. Any other error, e.g. ENOENT for
  // a missing directory, is reported with -1.
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return -1;
  std::string name = dir + "/.qn-spool-XXXXXX";
  // mkostemp rewrites the six X's in place, which is why the name is a mutable string. The name is
  // unlinked right afterwards, so only the descriptor remains.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::shared_ptr<Spool> Spool::create(std::string directory, std::uint64_t max_bytes, WriteFn write) {
  return std::make_shared<Spool>(Private{}, std::move(directory), max_bytes, std::move(write));
}

Result<std::shared_ptr<Spool>> Spool::from_env(std::string default_dir) {
  std::string dir = std::move(default_dir);
  // A variable that is set but empty counts as unset.
  if (const char* set = std::getenv("QN_MCP_SPOOL_DIR"); set != nullptr && *set != '\0') dir = set;
  std::uint64_t max = kDefaultMaxBytes;
  if (const char* set = std::getenv("QN_MCP_SPOOL_MAX_BYTES"); set != nullptr && *set != '\0') {
    const std::string_view text(set);
    // from_chars must use up the whole text, so "10k", " 5", "-1" and values past 64 bits all
    // fail, and the check below refuses "0".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), max);
    if (ec != std::errc() || end != text.data() + text.size() || max == 0)
      return fail("QN_MCP_SPOOL_MAX_BYTES must be a positive whole number of bytes, got \"" + std::string(text) + "\"");
  }
  // An empty directory means the working directory.
  if (dir.empty()) dir = ".";
  return create(std::move(dir), max);
}

Spool::Spool(Private, std::string directory, std::uint64_t max_bytes, WriteFn write)
    : directory_(std::move(directory)), max_bytes_(max_bytes), write_(std::move(write)) {}

Result<SpoolFile> Spool::create_file() {
  int error = 0;
  const int fd = open_unlinked(directory_, error);
  if (fd < 0) return fail("could not create a spool file in " + directory_ + ": " + os_error_text(error));
  // The count rises only once a descriptor exists; SpoolFile::close lowers it again.
  open_.fetch_add(1);
  return SpoolFile(shared_from_this(), fd);
}

std::uint64_t Spool::bytes_in_use() const { return in_use_.load(); }
std::size_t Spool::files_open() const { return open_.load(); }

bool Spool::take(std::uint64_t bytes) {
  std::uint64_t now = in_use_.load();
  // A compare-exchange loop makes the reservation atomic. If another thread changed in_use_ in
  // between, `now` is reloaded and the cap is checked again.
  do {
    // The test is now > max - bytes rather than now + bytes > max, so the sum cannot wrap. With a
    // cap of 100 and 60 in use, 40 more bytes fit and 41 do not.
    if (bytes > max_bytes_ || now > max_bytes_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(now, now + bytes));
  return true;
}

void Spool::give_back(std::uint64_t bytes) { in_use_.fetch_sub(bytes); }
void Spool::closed() { open_.fetch_sub(1); }

ssize_t Spool::write_at(int fd, const void* data, std::size_t size, off_t offset) const {
  // When a write seam is set, it replaces pwrite completely.
  if (write_) return write_(fd, data, size, offset);
  return ::pwrite(fd, data, size, offset);
}

SpoolView::SpoolView(SpoolView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SpoolView& SpoolView::operator=(SpoolView&& other) noexcept {
  if (this != &other) {
    // The old view is unmapped before this object takes over the other's.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SpoolView::~SpoolView() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : spool_(std::move(other.spool_)), fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    close();
    spool_ = std::move(other.spool_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SpoolFile::~SpoolFile() { close(); }

void SpoolFile::close() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  // The file's whole size goes back to the cap, and spool_ is reset last so that the Spool lives
  // through both calls.
  spool_->give_back(std::exchange(size_, 0));
  spool_->closed();
  spool_.reset();
}

Status SpoolFile::append(std::string_view bytes) { return write_at(size_, bytes); }

Status SpoolFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return fail("the spool file is closed");
  // The offset may equal size_, which is an append, but may not pass it, so the file never has a
  // gap of unwritten bytes.
  if (offset > size_) return fail("a spool file is written without holes");
  const std::uint64_t end = offset + bytes.size();
  // Only bytes past the current end count against the cap. With size 100, 50 bytes written at
  // offset 80 reach 130, so growth is 30; an overwrite inside the file takes nothing.
  const std::uint64_t growth = end > size_ ? end - size_ : 0;
  if (growth > 0 && !spool_->take(growth))
    return fail("the spool is full: " + std::to_string(growth) + " more bytes would pass its " +
                std::to_string(spool_->max_bytes()) + "-byte cap (" + spool_->directory() + ")");
  auto written = write_exact(offset, bytes);
  if (!written) {
    // size_ has not changed, so the room reserved for the growth is returned.
    spool_->give_back(growth);
    // Nothing of a failed write stays past the old end.
    if (growth > 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
    return written;
  }
  size_ += growth;
  return {};
}

Status SpoolFile::write_exact(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = spool_->write_at(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // A write interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that reports 0 bytes is treated as a full disk, which also stops the loop from
      // spinning.
      const int error = n < 0 ? errno : ENOSPC;
      if (error == ENOSPC || error == EDQUOT)
        return fail("the spool is full: no space left on device (" + spool_->directory() + ")");
      if (error == EFBIG)
        return fail("the spool is full: the file size limit was reached (" + spool_->directory() + ")");
      return fail("writing a spool file in " + spool_->directory() + ": " + os_error_text(error));
    }
    // pwrite may write fewer bytes than asked; the rest goes out from the advanced offset.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status SpoolFile::clear() {
  if (fd_ < 0) return fail("the spool file is closed");
  if (::ftruncate(fd_, 0) != 0)
    return fail("emptying a spool file in " + spool_->directory() + ": " + os_error_text(errno));
  spool_->give_back(std::exchange(size_, 0));
  return {};
}

Result<std::size_t> SpoolFile::read_at(std::uint64_t offset, std::span<char> out) const {
  if (fd_ < 0) return fail("the spool file is closed");
  // Reading at or past the counted size gives 0, not an error.
  if (offset >= size_) return std::size_t{0};
  // A read never goes past size_: with size 100, offset 90 and a 64-byte buffer, at most 10 bytes
  // are read.
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t got = 0;
  while (got < most) {
    const ssize_t n = ::pread(fd_, out.data() + got, most - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading a spool file in " + spool_->directory() + ": " + os_error_text(errno));
    // An early end of file ends the read with the count so far.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<SpoolView> SpoolFile::map() const {
  if (fd_ < 0) return fail("the spool file is closed");
  // mmap cannot map zero bytes, so an empty file gives an unmapped view.
  if (size_ == 0) return SpoolView();
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
  if (data == MAP_FAILED)
    return fail("mapping a spool file in " + spool_->directory() + ": " + os_error_text(errno));
  return SpoolView(data, static_cast<std::size_t>(size_));
}

}  // namespace quorlan_mcp::common

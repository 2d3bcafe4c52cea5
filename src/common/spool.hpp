#pragma once
// Spool files: large payloads wait on disk, not in memory. A Spool is a directory on
// a real disk and a cap on the bytes its files hold together; it makes SpoolFiles,
// created unlinked (O_TMPFILE; a named file unlinked at once where the file system
// lacks it), so nothing is left behind whatever ends the process. A file's bytes
// count against the cap from the write that adds them until the file closes. A write
// past the cap, or one the disk has no room for, fails with a clear text and adds
// nothing. The Spool is safe to share between threads; a SpoolFile belongs to one
// owner at a time (its reads may run on any thread once its writes are done).
//
// The calls do file I/O: run them on the blocking pool, not on an event loop.
//
//   auto file = spool->create();
//   if (!file) return fail(file.error());
//   file->append(piece);                 // as the bytes come
//   file->read_at(offset, buffer);       // in pieces, any number of times
//   auto view = file->map();             // or the whole, read-only
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::common {

class SpoolFile;

class Spool : public std::enable_shared_from_this<Spool> {
  struct Private {};

 public:
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{4} << 30;
  // The write seam of the tests: called in place of pwrite(2); returns what pwrite
  // returns, with errno set on failure (a full disk is ENOSPC).
  using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)>;

  // A spool in `directory` holding at most `max_bytes` in all. The directory is
  // checked when the first file is made, not here.
  static std::shared_ptr<Spool> create(std::string directory, std::uint64_t max_bytes = kDefaultMaxBytes,
                                       WriteFn write = {});

  // The spool of the environment: QN_MCP_SPOOL_DIR (else `default_dir`) and
  // QN_MCP_SPOOL_MAX_BYTES (a decimal count of bytes; else the default). A cap that is
  // not a positive whole number is an error naming the variable.
  static Result<std::shared_ptr<Spool>> from_env(std::string default_dir);

  Spool(Private, std::string directory, std::uint64_t max_bytes, WriteFn write);

  // A new empty file; "could not create a spool file in {dir}: {reason}" when the
  // directory cannot take one.
  Result<SpoolFile> create_file();

  const std::string& directory() const { return directory_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  // Bytes held by open files now, and files open now.
  std::uint64_t bytes_in_use() const;
  std::size_t files_open() const;

 private:
  friend class SpoolFile;
  // Counts `bytes` more against the cap, or false when they would pass it.
  bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  void closed();
  ssize_t write_at(int fd, const void* data, std::size_t size, off_t offset) const;

  std::string directory_;
  std::uint64_t max_bytes_;
  WriteFn write_;
  std::atomic<std::uint64_t> in_use_{0};
  std::atomic<std::size_t> open_{0};
};

// A read-only mapping of a spool file's bytes; unmapped when it goes. The pages are
// the page cache's, not the heap's.
class SpoolView {
 public:
  SpoolView() = default;
  SpoolView(SpoolView&& other) noexcept;
  SpoolView& operator=(SpoolView&& other) noexcept;
  SpoolView(const SpoolView&) = delete;
  SpoolView& operator=(const SpoolView&) = delete;
  ~SpoolView();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  friend class SpoolFile;
  SpoolView(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  // Closes the file: the disk space and its count in the spool go back.
  ~SpoolFile();

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

  // Adds `bytes` at the end, whole or not at all: past the cap, "the spool is full:
  // {n} more bytes would pass its {cap}-byte cap ({dir})"; a full disk, "the spool is
  // full: no space left on device ({dir})"; any other failure "writing a spool file
  // in {dir}: {reason}". A failed append leaves the file as it was.
  Status append(std::string_view bytes);
  // Writes `bytes` at `offset` (at most the size: no holes), growing the file as
  // needed; the same failures.
  Status write_at(std::uint64_t offset, std::string_view bytes);
  // Empties the file (its bytes go back to the spool).
  Status clear();
  // Reads up to `out.size()` bytes from `offset`; the count read (0 at the end).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const;
  // The whole file mapped read-only (an empty view for an empty file).
  Result<SpoolView> map() const;

 private:
  friend class Spool;
  SpoolFile(std::shared_ptr<Spool> spool, int fd) : spool_(std::move(spool)), fd_(fd) {}
  Status write_exact(std::uint64_t offset, std::string_view bytes);
  void close();

  std::shared_ptr<Spool> spool_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace quorlan_mcp::common

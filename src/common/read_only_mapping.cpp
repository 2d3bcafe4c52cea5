/*
 * Owns one read-only shared mmap and unmaps it exactly once. A move leaves the source empty, and
 * release runs both on move-assignment and on destruction.
 */
#include "common/read_only_mapping.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace quorlan_mcp::common {

std::expected<ReadOnlyMapping, int> ReadOnlyMapping::of(int fd, std::size_t size) {
  // mmap refuses a zero length, so an empty file gives the default object, which has no mapping.
  if (size == 0) return ReadOnlyMapping();
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(errno);
  return ReadOnlyMapping(data, size);
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() { release(); }

void ReadOnlyMapping::release() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quorlan_mcp::common

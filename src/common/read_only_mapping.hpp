#pragma once
// A file's bytes mapped read-only: its pages are the page cache's, not the heap's.
#include <cstddef>
#include <expected>
#include <string_view>

namespace quorlan_mcp::common {

class ReadOnlyMapping {
 public:
  ReadOnlyMapping() = default;
  // The first `size` bytes of the file open as `fd` (which may be closed afterwards);
  // an empty mapping for 0 bytes. The errno of a failed mmap.
  static std::expected<ReadOnlyMapping, int> of(int fd, std::size_t size);

  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  ReadOnlyMapping(void* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorlan_mcp::common

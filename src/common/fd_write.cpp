/*
 * Writes the whole text to a descriptor, repeating write calls, each starting after the bytes the
 * last one took.
 */
#include "common/fd_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorlan_mcp::common {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(std::strerror(errno));
    }
    // A partial write is allowed: 10 bytes taken of 25 leaves 15 for the next call.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorlan_mcp::common

#pragma once
// Large buffers written once and let go soon after (a download's text, a large
// answer) take their memory in huge pages where the system offers them: a page fault
// per 2 MiB instead of per 4 KiB while they are written, and far fewer pages to unmap
// when they go, which is then quick wherever that happens (an event loop, say).
#include <cstddef>

namespace quorlan_mcp::common {

// Asks for huge pages in the whole 2 MiB pages of [data, data + bytes) not touched
// yet; nothing for buffers under 4 MiB, and nothing where the system has none.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace quorlan_mcp::common

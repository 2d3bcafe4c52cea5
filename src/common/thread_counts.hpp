#pragma once
// How many threads the runtime runs: one I/O thread per core, and a blocking pool
// four times as large (at least 8) for tracker calls, SQLite and files.

namespace quorlan_mcp::common {

unsigned io_thread_count();
unsigned blocking_thread_count();

}  // namespace quorlan_mcp::common

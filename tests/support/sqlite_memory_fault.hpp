#pragma once
// SQLite's allocator, wrapped so that a test can make every allocation SQLite asks for
// fail, as when the process has run out of memory: SQLite then answers SQLITE_NOMEM.
// install() must run before SQLite's first use in the process: call it from a
// namespace-scope initializer of the test file.
#include <sqlite3.h>

#include <atomic>

namespace quorlan_test {

class SqliteMemoryFault {
 public:
  // True when the wrapper is SQLite's allocator.
  static bool install() {
    static const bool installed = [] {
      if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base()) != SQLITE_OK) return false;
      sqlite3_mem_methods wrapped = base();
      wrapped.xMalloc = [](int bytes) -> void* { return failing().load() ? nullptr : base().xMalloc(bytes); };
      wrapped.xRealloc = [](void* old, int bytes) -> void* {
        return failing().load() ? nullptr : base().xRealloc(old, bytes);
      };
      return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
    }();
    return installed;
  }

  // While it lives, SQLite's allocations fail.
  SqliteMemoryFault() { failing().store(true); }
  ~SqliteMemoryFault() { failing().store(false); }
  SqliteMemoryFault(const SqliteMemoryFault&) = delete;
  SqliteMemoryFault& operator=(const SqliteMemoryFault&) = delete;

 private:
  static sqlite3_mem_methods& base() {
    static sqlite3_mem_methods methods{};
    return methods;
  }
  static std::atomic<bool>& failing() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

}  // namespace quorlan_test

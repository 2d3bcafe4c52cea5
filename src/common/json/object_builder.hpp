#pragma once
// Fills a JSON object member by member in time linear in the members: the value
// type's own insert looks keys up one by one, so building a large object through it
// is quadratic. A repeated key keeps the first key's place and takes the last value.
// The index hashes keys under the process's key, so no one can send keys that all
// fall into one cluster of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/value.hpp"

namespace quorlan_mcp::json {

class ObjectBuilder {
 public:
  // `out` becomes an empty object; it must stay where it is while the builder lives.
  explicit ObjectBuilder(Value& out);
  ObjectBuilder(const ObjectBuilder&) = delete;
  ObjectBuilder& operator=(const ObjectBuilder&) = delete;

  void add(std::string key, Value value);

  // Members and index slots looked at so far, rebuilds of the index included.
  std::size_t probes() const { return probes_; }

 private:
  using Members = Value::object_t::Container;
  // A member's position and the low bits of its key's hash: small, so the table
  // stays in few cache lines.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t member = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  // The position of an earlier member with the last member's key, or the last
  // member's own position after recording it.
  std::size_t settle_last();
  std::size_t indexed(std::size_t member, std::size_t hash);
  void grow();

  Members& members_;
  // Open addressing over member positions, linear probing; empty until the object
  // outgrows a short scan.
  std::vector<Slot> slots_;
  std::size_t probes_ = 0;
};

}  // namespace quorlan_mcp::json

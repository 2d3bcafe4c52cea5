#pragma once
// Fills a JSON object member by member in time linear in the members: the value
// type's own insert looks keys up one by one, so building a large object through it
// is quadratic. A repeated key keeps the first key's place and takes the last value.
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
};

}  // namespace quorlan_mcp::json

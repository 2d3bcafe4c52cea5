#include "common/json/object_builder.hpp"

#include <utility>

#include "common/keyed_hash.hpp"

namespace quorlan_mcp::json {
namespace {

// Objects up to this size are searched member by member.
constexpr std::size_t kShortScan = 16;

std::size_t hash_of(const std::string& key) { return common::keyed_hash(key); }

}  // namespace

ObjectBuilder::ObjectBuilder(Value& out) : members_((out = Value::object(), out.get_ref<Value::object_t&>())) {}

void ObjectBuilder::add(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
  const std::size_t last = members_.size() - 1;
  const std::size_t earlier = settle_last();
  if (earlier == last) return;
  members_[earlier].second = std::move(members_[last].second);
  members_.pop_back();
}

std::size_t ObjectBuilder::settle_last() {
  const std::size_t last = members_.size() - 1;
  if (slots_.empty() || members_.size() >= kEmpty) {  // positions past 32 bits are never indexed
    for (std::size_t at = 0; at < last; ++at) {
      ++probes_;
      if (members_[at].first == members_[last].first) return at;
    }
    if (members_.size() <= kShortScan || members_.size() >= kEmpty) return last;
    grow();
    return last;  // grow() indexed every member, the last one included
  }
  const std::size_t found = indexed(last, hash_of(members_[last].first));
  if (found == last && (members_.size() * 2 > slots_.size())) grow();
  return found;
}

// Finds `member`'s key among the indexed members, or records `member`.
std::size_t ObjectBuilder::indexed(std::size_t member, std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  const auto short_hash = static_cast<std::uint32_t>(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    ++probes_;
    Slot& slot = slots_[at];
    if (slot.member == kEmpty) {
      slot = {short_hash, static_cast<std::uint32_t>(member)};
      return member;
    }
    if (slot.hash == short_hash && members_[slot.member].first == members_[member].first) return slot.member;
  }
}

void ObjectBuilder::grow() {
  std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
  while (size < members_.size() * 2) size *= 2;
  if (slots_.empty() || size > (std::size_t{1} << 32)) {
    slots_.assign(size, Slot{});
    for (std::size_t at = 0; at < members_.size(); ++at) indexed(at, hash_of(members_[at].first));
    return;
  }
  // Up to 2^32 slots, the 32 bits kept of each hash place it again: no key is read
  // or hashed twice.
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  const std::size_t mask = size - 1;
  for (const Slot& moved : old) {
    if (moved.member == kEmpty) continue;
    std::size_t at = moved.hash & mask;
    for (++probes_; slots_[at].member != kEmpty; ++probes_) at = (at + 1) & mask;
    slots_[at] = moved;
  }
}

}  // namespace quorlan_mcp::json

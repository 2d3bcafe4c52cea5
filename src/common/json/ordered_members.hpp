/*
 * Keeps object members as a vector of key and value pairs, with the lookup interface of a map on
 * top. Every lookup is a front-to-back search under std::equal_to<>. emplace, insert and
 * operator[] append only when no member has the key yet, so the first value for a key stays and
 * the order of first insertion is kept. Templated overloads accept other key types without
 * building a Key, and removal shifts later members down while keeping their order.
 */
#pragma once
// The members of a JSON object in insertion order: the object type of json::Value.
// Unlike the library's own ordered map, a member's key is not const, so a member moves
// without throwing and the vector moves its members when it grows (a const key made
// every growth copy each member, the values under it included). Lookups are linear,
// as there; build large objects with ObjectBuilder.
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlan_mcp::json {

// The value type gives the comparator and allocator it would use for a sorted map;
// both are ignored.
template <class Key, class T, class IgnoredLess = std::less<Key>, class IgnoredAllocator = void>
struct OrderedMembers : std::vector<std::pair<Key, T>> {
  using Container = std::vector<std::pair<Key, T>>;
  using key_type = Key;
  using mapped_type = T;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Enables the templated overloads only for key types that nlohmann's key-usability trait accepts
  // for Key under std::equal_to<>.
  template <class K>
  static constexpr bool kKeyLike =
      nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value;

  OrderedMembers() noexcept = default;
  template <class It>
  OrderedMembers(It first, It last) : Container(first, last) {}
  OrderedMembers(std::initializer_list<value_type> init) : Container(init) {}

  // An existing key wins: the value passed in is dropped, and the iterator to the old member comes
  // back with false. Emplacing "a" twice leaves one member holding the first value.
  std::pair<iterator, bool> emplace(const key_type& key, T&& value) { return emplace_key(key, std::move(value)); }
  std::pair<iterator, bool> emplace(key_type&& key, T&& value) { return emplace_key(std::move(key), std::move(value)); }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    return emplace_key(std::forward<K>(key), std::move(value));
  }

  // Adds a default T when the key is missing, so reading through the non-const operator grows the
  // object. The const overloads go through at() and throw out_of_range for a missing key.
  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  const T& operator[](K&& key) const {
    return at(key);
  }

  T& at(const key_type& key) { return checked(find(key), this->end())->second; }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  T& at(K&& key) {
    return checked(find(key), this->end())->second;
  }
  const T& at(const key_type& key) const { return checked(find(key), this->end())->second; }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  const T& at(K&& key) const {
    return checked(find(key), this->end())->second;
  }

  // Returns 0 or 1. Only the first member with the key is removed, and erasing from the vector
  // moves each later member one place forward.
  size_type erase(const key_type& key) { return erase_key(key); }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  size_type erase(K&& key) {
    return erase_key(key);
  }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }

  // Gives 0 or 1 from a linear find, however many members share the key.
  size_type count(const key_type& key) const { return find(key) == this->end() ? 0 : 1; }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  size_type count(K&& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  iterator find(const key_type& key) { return find_key(*this, key); }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  iterator find(K&& key) {
    return find_key(*this, key);
  }
  const_iterator find(const key_type& key) const { return find_key(*this, key); }
  template <class K, std::enable_if_t<kKeyLike<K>, int> = 0>
  const_iterator find(K&& key) const {
    return find_key(*this, key);
  }

  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace_key(std::move(member.first), std::move(member.second));
  }
  // Copies the member only after the search fails, so a duplicate key costs no copy.
  std::pair<iterator, bool> insert(const value_type& member) {
    if (auto at = find(member.first); at != this->end()) return {at, false};
    Container::push_back(member);
    return {std::prev(this->end()), true};
  }
  template <class It, std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<It>::iterator_category,
                                                              std::input_iterator_tag>,
                                       int> = 0>
  void insert(It first, It last) {
    // Each element goes through the single-member insert, so a key repeated in the range keeps its
    // first value.
    for (; first != last; ++first) insert(*first);
  }

 private:
  // Shared by the const and non-const find. Self deduces the constness, so the result is a
  // const_iterator or an iterator to match.
  template <class Self, class K>
  static auto find_key(Self& self, const K& key) {
    auto at = self.begin();
    while (at != self.end() && !(at->first == key)) ++at;
    return at;
  }
  template <class It>
  static It checked(It at, It end) {
    if (at == end) throw std::out_of_range("key not found");
    return at;
  }
  // The search runs before the key is forwarded, so find still reads an intact key.
  template <class K>
  std::pair<iterator, bool> emplace_key(K&& key, T&& value) {
    if (auto at = find(key); at != this->end()) return {at, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    return {std::prev(this->end()), true};
  }
  template <class K>
  size_type erase_key(const K& key) {
    auto at = find(key);
    if (at == this->end()) return 0;
    Container::erase(at);
    return 1;
  }
};

}  // namespace quorlan_mcp::json

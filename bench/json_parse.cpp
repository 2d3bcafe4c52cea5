// Parse time of JSON objects with many members.
//
// First table: the reader against building the same object member by member through
// the value type's own insert (what the reader did before objects were indexed).
// Second table ("colliding"): arguments objects of short keys chosen so that the
// library's fixed-seed std::hash of every key agrees in its low 18 bits (one start
// slot for all of them in an index of up to 2^18 slots, so 99,000 members), against
// ordinary keys of the same count and length. Medians of five runs.
//
//   cmake --build build --target json-parse-bench && build/json-parse-bench [insert|colliding]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json/value.hpp"

namespace {

namespace json = quorlan_mcp::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_issue","arguments":{)";

// A tools/call message whose arguments object has `keys` members.
std::string message_with_keys(std::size_t keys) {
  std::string text(kHead);
  text += R"("issue_id":"BEN-1")";
  for (std::size_t i = 1; i < keys; ++i) text += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}}}";
  return text;
}

// A tools/call message whose arguments are `keys`, each with the value 1.
std::string message_with_keys(const std::vector<std::string>& keys) {
  std::string text(kHead);
  for (const auto& key : keys) text += (text.size() == kHead.size() ? "\"" : ",\"") + key + "\":1";
  text += "}}}";
  return text;
}

template <class F>
double median_ms(F&& run) {
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// ---- keys for libstdc++'s std::hash<std::string_view> ----
//
// For an 8-byte key it is h = (seed ^ 8m ^ mix(k * m) * m) * m, then
// mix(mix(h) * m), with mix(v) = v ^ (v >> 47) and m odd: every step can be undone,
// so a wanted hash gives the one 8-byte key that has it. Keys whose bytes are all
// printable (and neither quote nor backslash) are kept; the result is checked
// against std::hash itself.

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
constexpr unsigned kSharedBits = 18;
constexpr std::size_t kKeyBytes = 8;

constexpr std::uint64_t mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration: each step doubles the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

bool fits_in_a_string(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The 8-byte key whose std::hash is `hash`.
std::string key_with_hash(std::uint64_t hash) {
  const std::uint64_t h = mix(mix(hash) * kMulInverse);
  const std::uint64_t data = (h * kMulInverse) ^ kSeed ^ (kKeyBytes * kMul);
  const std::uint64_t word = mix(data * kMulInverse) * kMulInverse;
  std::string key(kKeyBytes, '\0');
  std::memcpy(key.data(), &word, kKeyBytes);  // the hash reads the bytes as a little-endian word
  return key;
}

bool printable(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return fits_in_a_string(static_cast<unsigned char>(c)); });
}

std::vector<std::string> keys_sharing_low_bits(std::size_t count) {
  static_assert(std::endian::native == std::endian::little && sizeof(std::size_t) == 8);
  std::vector<std::string> keys;
  constexpr std::uint64_t kLow = 0x2a5b1;  // any 18-bit value
  for (std::uint64_t high = 0; keys.size() < count; ++high) {
    std::string key = key_with_hash(high << kSharedBits | kLow);
    if (printable(key)) keys.push_back(std::move(key));
  }
  const std::hash<std::string_view> hash;
  for (const auto& key : keys)
    if ((hash(key) & ((1u << kSharedBits) - 1)) != kLow) {
      std::fprintf(stderr, "this standard library's std::hash is not the one the keys were made for\n");
      std::exit(2);
    }
  return keys;
}

std::vector<std::string> ordinary_keys(std::size_t count) {
  std::mt19937_64 random(1);
  std::uniform_int_distribution<int> byte(0x20, 0x7e);
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  while (keys.size() < count) {
    std::string key;
    while (key.size() < kKeyBytes) {
      const auto c = static_cast<unsigned char>(byte(random));
      if (fits_in_a_string(c)) key += static_cast<char>(c);
    }
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

double parse_ms(const std::string& text, std::size_t keys) {
  return median_ms([&] {
    auto value = json::parse(text, 100'000);
    if (!value || value->at("params").at("arguments").size() != keys) std::abort();
  });
}

void insert_table() {
  std::printf("| members | bytes | member-by-member insert | json::parse |\n|---|---|---|---|\n");
  for (const std::size_t keys : {10'000u, 60'000u, 99'000u}) {
    const std::string text = message_with_keys(keys);
    const double parse = parse_ms(text, keys);
    // The arguments object built through operator[] from already parsed members.
    const json::Value flat = *json::parse(text, 100'000);
    const auto& members = flat.at("params").at("arguments");
    const double insert = median_ms([&] {
      json::Value out = json::Value::object();
      for (const auto& [key, value] : members.items()) out[key] = value;
      if (out.size() != keys) std::abort();
    });
    std::printf("| %zu | %zu | %.1f ms | %.1f ms |\n", keys, text.size(), insert, parse);
  }
}

void colliding_table() {
  constexpr std::size_t kMost = 99'000;
  const auto start = Clock::now();
  const std::vector<std::string> colliding = keys_sharing_low_bits(kMost);
  const double found = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::vector<std::string> ordinary = ordinary_keys(kMost);
  std::printf("%zu keys of %zu bytes whose std::hash shares its low %u bits, found in %.0f ms\n\n", kMost, kKeyBytes,
              kSharedBits, found);
  std::printf("| members | bytes | ordinary keys | colliding keys | colliding / ordinary |\n|---|---|---|---|---|\n");
  for (const std::size_t keys : {20'000u, 60'000u, 99'000u}) {
    const std::string plain = message_with_keys(std::vector(ordinary.begin(), ordinary.begin() + keys));
    const std::string chosen = message_with_keys(std::vector(colliding.begin(), colliding.begin() + keys));
    if (plain.size() != chosen.size()) std::abort();
    const double plain_ms = parse_ms(plain, keys);
    const double chosen_ms = parse_ms(chosen, keys);
    std::printf("| %zu | %zu | %.1f ms | %.1f ms | %.2f |\n", keys, chosen.size(), plain_ms, chosen_ms,
                chosen_ms / plain_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty() || mode == "insert") insert_table();
  if (mode.empty()) std::printf("\n");
  if (mode.empty() || mode == "colliding") colliding_table();
  if (!mode.empty() && mode != "insert" && mode != "colliding") {
    std::fprintf(stderr, "usage: json-parse-bench [insert|colliding]\n");
    return 2;
  }
}

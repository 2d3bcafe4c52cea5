// Parse time of JSON objects with many members: the reader against building the same
// object member by member through the value type's own insert (what the reader did
// before objects were indexed). Medians of five runs.
//
//   cmake --build build --target json-parse-bench && build/json-parse-bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json/value.hpp"

namespace {

namespace json = quorlan_mcp::json;
using Clock = std::chrono::steady_clock;

// A tools/call message whose arguments object has `keys` members.
std::string message_with_keys(std::size_t keys) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_issue","arguments":{)";
  text += R"("issue_id":"BEN-1")";
  for (std::size_t i = 1; i < keys; ++i) text += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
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

}  // namespace

int main() {
  std::printf("| members | bytes | member-by-member insert | json::parse |\n|---|---|---|---|\n");
  for (const std::size_t keys : {10'000u, 60'000u, 99'000u}) {
    const std::string text = message_with_keys(keys);
    const double parse = median_ms([&] {
      auto value = json::parse(text, 100'000);
      if (!value || value->at("params").at("arguments").size() != keys) std::abort();
    });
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

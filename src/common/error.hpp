#pragma once
// The error value of the whole system: a top message and the causes beneath it,
// outermost first. Operations return std::expected<T, Error>.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quorlan_mcp::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // A failure for want of memory; the mark stays under every context put above it.
  [[nodiscard]] static Error out_of_memory(std::string message) {
    Error error(std::move(message));
    error.out_of_memory_ = true;
    return error;
  }
  bool is_out_of_memory() const { return out_of_memory_; }

  // Wraps this error under a new outermost message.
  [[nodiscard]] Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The causes below the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // Every text, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // "top: cause: cause" on one line.
  std::string full_text() const;
  // The causes alone, "cause: cause"; empty when there are none.
  std::string causes_text() const;

 private:
  std::vector<std::string> chain_{std::string()};
  bool out_of_memory_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace quorlan_mcp::common

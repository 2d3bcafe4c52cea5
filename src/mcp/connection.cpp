/*
 * Gives Connection::write_spooled its default behaviour: every piece of the spooled answer is read
 * and joined into one string, on the `work` executor when one is given and in place otherwise, and
 * the whole text then goes to write_framed() along with the answer's room in the payload budget.
 */
#include "mcp/connection.hpp"

#include "common/call_on.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Every piece of `answer`, joined.
struct JoinedPieces {
  std::shared_ptr<SpooledAnswer> answer;

  common::Result<std::string> operator()() const {
    std::string whole;
    // Reserving the answer's full size up front keeps the string from reallocating as each piece
    // is appended.
    whole.reserve(static_cast<std::size_t>(answer->size()));
    while (!answer->done()) {
      auto piece = answer->next();
      if (!piece) return std::unexpected(std::move(piece.error()));
      whole += *piece;
    }
    return whole;
  }
};

}  // namespace

asio::awaitable<common::Status> Connection::write_spooled(std::shared_ptr<SpooledAnswer> answer,
                                                          asio::any_io_executor work,
                                                          common::MemoryBudget::Reservation room) {
  JoinedPieces join{std::move(answer)};
  common::Result<std::string> whole;
  if (work)
    whole = co_await common::call_on(work, join);
  else
    whole = join();
  // If any piece cannot be read, its error ends the write here, so write_framed() is never called
  // and nothing is sent.
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  co_return co_await write_framed(std::move(*whole), std::move(room));
}

}  // namespace quorlan_mcp::mcp

#pragma once
// The body of a request as the parser reads it (server internals): a string that grows
// with the bytes that come, never by the length the head announces; an allocation that
// fails is the parser's error (std::errc::not_enough_memory), not an exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/errc.hpp>

namespace quorlan_mcp::web::http::wire {

struct ReadBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The announced length is not a reason to hold memory.
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      try {
        for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
          grow_for(piece.size());
          body_.append(static_cast<const char*>(piece.data()), piece.size());
          taken += piece.size();
        }
      } catch (const std::bad_alloc&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return taken;
      } catch (const std::length_error&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return taken;
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // Doubles the capacity when `more` bytes do not fit: at most twice the bytes held.
    void grow_for(std::size_t more) {
      const std::size_t needed = body_.size() + more;
      if (needed <= body_.capacity()) return;
      body_.reserve(std::max(needed, std::min(2 * body_.size(), body_.max_size())));
    }

    value_type& body_;
  };
};

}  // namespace quorlan_mcp::web::http::wire

#pragma once
// The body of a request as the parser reads it (server internals): a string that grows
// with the bytes that come. A body whose length the head announces is held in one
// string of that length, taken once its bytes come (never for a head alone); one
// without a length grows by doubling. An allocation that fails is the parser's error
// (std::errc::not_enough_memory), not an exception. The connection reads a body only
// when its announced length is within the body limit.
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

#include "common/exact_capacity.hpp"

namespace quorlan_mcp::web::http::wire {

struct ReadBody {
  using value_type = std::string;

  // A body announced longer than this is sized to its length once this much of it came
  // (one copy of at most this much before); a shorter one at its first bytes.
  static constexpr std::size_t kSizedOnceFrom = 1024 * 1024;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  // Whether a body of `length` announced bytes is sized to it now that it is to hold
  // `needed`: the one place that decides when a body takes its whole length.
  static bool sized_once(std::uint64_t length, std::size_t needed) {
    return needed <= length && (length <= kSizedOnceFrom || needed > kSizedOnceFrom);
  }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The announced length is kept, not yet held: a head alone takes no memory.
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      length_ = length;
      ec = {};
    }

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
    // To the announced length once (see sized_once); otherwise the capacity doubles, so
    // it is at most twice the bytes held, and, with a length, never past kSizedOnceFrom
    // before the body takes its length.
    void grow_for(std::size_t more) {
      const std::size_t needed = body_.size() + more;
      if (needed <= body_.capacity()) return;
      const bool announced = length_ && *length_ >= needed;
      if (announced && sized_once(*length_, needed)) {
        common::reserve_exactly(body_, static_cast<std::size_t>(*length_));
        return;
      }
      std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * std::uint64_t{body_.size()});
      if (announced) doubled = std::min<std::uint64_t>(doubled, std::max(needed, kSizedOnceFrom));
      common::reserve_exactly(body_, static_cast<std::size_t>(std::min<std::uint64_t>(doubled, body_.max_size())));
    }

    value_type& body_;
    boost::optional<std::uint64_t> length_;  // announced by the head
  };
};

}  // namespace quorlan_mcp::web::http::wire

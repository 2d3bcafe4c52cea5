#pragma once
// The body of a request as the parser reads it (server internals): a string that grows
// with the bytes that come. A body whose length the head announces is held in one
// string of that length, taken once its bytes come (never for a head alone); one
// without a length grows by doubling. An allocation that fails is the parser's error
// (std::errc::not_enough_memory), not an exception. The connection reads a body only
// when its announced length is within the body limit.
//
// A body given a spool (a mounted endpoint's) that is announced longer than
// kSpoolFrom, or grows past it, spools: its bytes wait in memory only until a piece of
// kSpoolPiece came, and the connection then moves them to a spool file (on the
// blocking pool), so such a body holds a bounded amount of memory whatever its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/errc.hpp>

#include "common/exact_capacity.hpp"
#include "common/spool.hpp"

namespace quorlan_mcp::web::http::wire {

struct BodyStore {
  // A body longer than this spools, when it has a spool.
  static constexpr std::size_t kSpoolFrom = 1024 * 1024;
  // The bytes a spooling body gathers in memory before they go to its file.
  static constexpr std::size_t kSpoolPiece = 512 * 1024;
  // The most a spooling body holds in memory: a piece and the reads that complete it.
  static constexpr std::size_t kSpoolHeld = 2 * kSpoolPiece;

  std::string bytes;  // the whole body, or a spooling body's bytes not yet in its file
  std::shared_ptr<common::Spool> spool;  // set by the connection before the body is read
  common::SpoolFile file;                // a spooling body's, once its first piece went
  std::uint64_t spooled = 0;             // bytes in the file
  bool spooling = false;

  std::uint64_t size() const { return spooled + bytes.size(); }
  // Whether the bytes in memory are due for the file.
  bool piece_ready() const { return spooling && bytes.size() >= kSpoolPiece; }
};

struct ReadBody {
  using value_type = BodyStore;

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
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : store_(body), body_(body.bytes) {}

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
      // Whether it spools is decided at its first growth: the spool is given after the head.
      if (!store_.spooling && store_.spool && (length_ ? *length_ : store_.size() + more) > BodyStore::kSpoolFrom)
        store_.spooling = true;
      if (store_.spooling) {
        // A piece and the reads that complete it, taken once.
        common::reserve_exactly(body_, std::max(needed, BodyStore::kSpoolHeld));
        return;
      }
      const bool announced = length_ && *length_ >= needed;
      if (announced && sized_once(*length_, needed)) {
        common::reserve_exactly(body_, static_cast<std::size_t>(*length_));
        return;
      }
      std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * std::uint64_t{body_.size()});
      if (announced) doubled = std::min<std::uint64_t>(doubled, std::max(needed, kSizedOnceFrom));
      common::reserve_exactly(body_, static_cast<std::size_t>(std::min<std::uint64_t>(doubled, body_.max_size())));
    }

    value_type& store_;
    std::string& body_;
    boost::optional<std::uint64_t> length_;  // announced by the head
  };
};

}  // namespace quorlan_mcp::web::http::wire

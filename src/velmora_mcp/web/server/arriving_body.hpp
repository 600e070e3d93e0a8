#pragma once
// A request body for Beast's parser whose memory grows with the bytes that
// have arrived, never with the length the head announces. Beast's
// string_body reserves the whole Content-Length at the start of the body: a
// crowd of heads announcing 40 MiB and sending a byte each would commit
// gigabytes for nothing. Here the arriving bytes are kept in pieces of at
// most `kPiece` bytes (at most one piece ahead of what came) and joined
// once, exactly sized, when the body is complete, so a large body still
// costs time linear in its size. Until then the message's body is empty;
// what has arrived is what the parser consumed.
//
// The value is a std::string, so a handler's string_body request is built
// from the parsed message by moving its head and body. The parser's body
// limit applies as with any body (http::error::body_limit).

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora_mcp::web {

struct ArrivingBody {
  using value_type = std::string;

  // The most memory a body takes ahead of its bytes: one read of a large
  // body.
  static constexpr std::size_t kPiece = 64 * 1024;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      // The announced length is only a claim: it sizes nothing but the
      // first piece.
      if (length && *length > body_.max_size() - body_.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      announced_ = length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        const char* data = static_cast<const char*>(b.data());
        std::size_t left = b.size();
        if (left > body_.max_size() - body_.size() - arrived_) {
          ec = boost::beast::http::error::buffer_overflow;
          return taken;
        }
        while (left > 0) {
          if (pieces_.empty() || pieces_.back().size() == kPiece) pieces_.emplace_back();
          std::string& piece = pieces_.back();
          const std::size_t n = std::min(left, kPiece - piece.size());
          make_room(piece, n);
          piece.append(data, n);
          data += n;
          left -= n;
          arrived_ += n;
          taken += n;
        }
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) {
      if (body_.empty() && pieces_.size() == 1) {
        body_ = std::move(pieces_.front());
      } else {
        body_.reserve(body_.size() + arrived_);
        // Each piece goes as soon as it is copied: the join holds the body
        // and at most the pieces not yet copied.
        for (auto& piece : pieces_) {
          body_.append(piece);
          std::string().swap(piece);
        }
      }
      pieces_.clear();
      pieces_.shrink_to_fit();
      ec = {};
    }

    // Bytes of the body that have arrived.
    std::size_t arrived() const { return arrived_; }
    // Bytes the body takes so far, its pieces and the message's body alike.
    std::size_t capacity() const {
      std::size_t total = body_.capacity() + pieces_.capacity() * sizeof(std::string);
      for (const auto& piece : pieces_) total += piece.capacity();
      return total;
    }

   private:
    // Room in `piece` for `n` more bytes, within kPiece: as announced when
    // the length is known (the last piece exactly), else growing by
    // doubling, so the copies within a piece stay linear.
    void make_room(std::string& piece, std::size_t n) {
      const std::size_t needed = piece.size() + n;
      if (needed <= piece.capacity()) return;
      std::size_t room = std::max(needed, 2 * piece.capacity());
      if (announced_ && *announced_ > arrived_) {
        const std::uint64_t to_come = *announced_ - arrived_ + piece.size();
        room =
            std::max<std::size_t>(needed, static_cast<std::size_t>(std::min<std::uint64_t>(to_come, kPiece)));
      }
      piece.reserve(std::min(room, kPiece));
    }

    value_type& body_;
    boost::optional<std::uint64_t> announced_;
    std::vector<std::string> pieces_;
    std::size_t arrived_ = 0;
  };
};

}  // namespace velmora_mcp::web

// A Beast body for an Answer: its text, or its file streamed a piece at a time
// from the open file, so that no answer holds a whole file in memory.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <utility>

#include "base/errors.h"
#include "host/answer.h"

namespace flashtool::host {

struct AnswerBody {
  using value_type = Answer;

  static std::uint64_t size(const value_type& answer) {
    return answer.file ? answer.file->Size() : answer.body.size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& answer)
        : answer_(answer), left_(size(answer)) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      if (left_ == 0) return boost::none;
      if (!answer_.file) {
        left_ = 0;
        return std::make_pair(const_buffers_type(answer_.body.data(), answer_.body.size()), false);
      }
      size_t got = 0;
      try {
        got = answer_.file->Read(
            piece_.data(), static_cast<size_t>(std::min<std::uint64_t>(left_, piece_.size())));
      } catch (const FileError&) {
        got = 0;
      }
      // A file that shrank or failed after the head went out cannot be answered
      // any more: the connection is closed short of the announced length.
      if (got == 0) {
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      left_ -= got;
      return std::make_pair(const_buffers_type(piece_.data(), got), left_ > 0);
    }

   private:
    const value_type& answer_;
    std::uint64_t left_;
    std::array<char, 64 * 1024> piece_;
  };
};

}  // namespace flashtool::host

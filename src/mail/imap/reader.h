// Incremental framing of the server's byte stream into whole responses:
// lines ending in CRLF, with {n} / {n+} / ~{n} literals spliced in between.
// Feed it bytes in any split; take complete responses out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/imap/response.h"

namespace ostrel::imap {

class ResponseReader {
  public:
    explicit ResponseReader(Limits limits = {});

    void feed(std::string_view bytes);
    // The next complete response; nothing while more input is needed. After an
    // error the reader stays failed (the stream can no longer be trusted).
    Result<std::optional<RawResponse>> next();
    // Bytes received but not yet returned as part of a response.
    std::size_t buffered() const { return buf_.size() - pos_; }
    // True while part of a response (a line before a literal, literal bytes) is held.
    bool mid_response() const { return !cur_.lines.empty() || literal_left_.has_value(); }

  private:
    Limits limits_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t scan_ = 0;  // where the search for LF resumes inside the current line
    RawResponse cur_;
    std::size_t cur_size_ = 0;
    std::optional<std::size_t> literal_left_;
    std::optional<Error> failed_;

    Error fail(std::string text);
    void compact();
};

// Parses one framed response into the tree (parse_response of RFC 3501).
Result<Response> parse_response(RawResponse&& raw, const Limits& limits = {});

}  // namespace ostrel::imap

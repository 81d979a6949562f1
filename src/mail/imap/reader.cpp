/*
 * Frames the server's byte stream into whole responses, and maps Status values to their protocol
 * words. feed appends bytes to buf_. next scans from pos_ for LF-ended lines and adds them to
 * cur_; when a line ends in a literal announcement, it copies exactly that many raw bytes before
 * looking for the next line. A response is returned once a line ends without an announcement, and
 * until then partial state stays in cur_, literal_left_ and scan_. Any broken limit or NUL byte
 * fails the reader for good.
 */
#include "mail/imap/reader.h"

#include <fmt/format.h>

namespace ostrel::imap {

const char* to_string(Status s) {
    switch (s) {
        case Status::None:
            return "";
        case Status::Ok:
            return "OK";
        case Status::No:
            return "NO";
        case Status::Bad:
            return "BAD";
        case Status::Bye:
            return "BYE";
        case Status::Preauth:
            return "PREAUTH";
    }
    return "";
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Takes the bytes from `from` to the next blank or the line end; the result is empty when `from`
// is past the end.
std::string_view first_word(std::string_view line, std::size_t from = 0) {
    if (from >= line.size()) return {};
    std::size_t end = line.find(' ', from);
    return line.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

// Status responses (tagged, untagged OK/NO/BAD/BYE/PREAUTH) and continuation
// requests carry human-readable text, where "{5}" at the end is just text.
bool may_announce_literal(std::string_view first_line) {
    // Only untagged data lines may announce a literal. The keyword is read from offset 2, just
    // after "* ", so a line like "* OK text {5}" stays a single line.
    std::string_view tag = first_word(first_line);
    if (tag == "+") return false;
    if (tag != "*") return false;
    std::string_view word = first_word(first_line, 2);
    for (const char* status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (iequals(word, status)) return false;
    return true;
}

}  // namespace

ResponseReader::ResponseReader(Limits limits) : limits_(limits) {}

void ResponseReader::feed(std::string_view bytes) {
    buf_.append(bytes);
}

// The error is stored in failed_, so every later next() returns it at once.
Error ResponseReader::fail(std::string text) {
    failed_ = Error{ErrorKind::Protocol, std::move(text)};
    return *failed_;
}

// Consumed bytes are dropped all at once when the buffer is fully read. Otherwise they are dropped
// only when more than 64 KiB has been consumed and that is over half the buffer, so each erase
// moves fewer bytes than it frees. scan_ shifts by the same amount.
void ResponseReader::compact() {
    if (pos_ == buf_.size()) {
        buf_.clear();
        scan_ = scan_ >= pos_ ? scan_ - pos_ : 0;
        pos_ = 0;
    } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        buf_.erase(0, pos_);
        scan_ = scan_ >= pos_ ? scan_ - pos_ : 0;
        pos_ = 0;
    }
}

Result<std::optional<RawResponse>> ResponseReader::next() {
    if (failed_) return *failed_;
    for (;;) {
        if (literal_left_) {
            // Copies as many buffered bytes as the literal still needs. A literal may span many
            // feeds, and its bytes are never searched for LF.
            std::size_t take = std::min(*literal_left_, buf_.size() - pos_);
            cur_.literals.back().append(buf_, pos_, take);
            pos_ += take;
            *literal_left_ -= take;
            compact();
            if (*literal_left_ > 0) return std::optional<RawResponse>{};
            literal_left_.reset();
            // Once the literal is complete, the response continues with a new line that starts
            // right after it.
            scan_ = pos_;
            continue;
        }
        // scan_ keeps how far earlier calls have already searched, so a long line arriving in
        // small pieces is not rescanned from its start.
        if (scan_ < pos_) scan_ = pos_;
        std::size_t lf = buf_.find('\n', scan_);
        if (lf == std::string::npos) {
            scan_ = buf_.size();
            // The length limit also applies before any LF arrives, so a line that never ends
            // cannot grow the buffer without bound.
            if (buf_.size() - pos_ > limits_.max_line)
                return fail(fmt::format("response line longer than {} bytes", limits_.max_line));
            compact();
            return std::optional<RawResponse>{};
        }
        std::size_t end = lf;
        if (end > pos_ && buf_[end - 1] == '\r') --end;  // a bare LF is accepted as well
        if (end - pos_ > limits_.max_line)
            return fail(fmt::format("response line longer than {} bytes", limits_.max_line));
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = lf + 1;
        scan_ = pos_;
        // The +2 counts CRLF, even when only LF was sent.
        cur_size_ += line.size() + 2;
        if (cur_size_ > limits_.max_response)
            return fail(fmt::format("response larger than {} bytes", limits_.max_response));
        if (line.find('\0') != std::string::npos) return fail("NUL byte in a response line");

        // A literal announcement ends the line: "{123}", "{123+}" or "~{123}".
        std::optional<std::uint64_t> announced;
        // Only the first line of a response is checked. Every later line follows a literal inside
        // data, where announcements always count.
        bool allowed = cur_.lines.empty() ? may_announce_literal(line) : true;
        if (allowed && !line.empty() && line.back() == '}') {
            std::size_t open = line.rfind('{');
            if (open != std::string::npos) {
                // digits holds the text between the last '{' and the final '}'. For "BODY[]
                // {123+}" that is "123+", which becomes "123". A '~' before '{' is not included,
                // so "~{123}" is handled the same way.
                std::string_view digits(line.data() + open + 1, line.size() - open - 2);
                if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
                bool all_digits = !digits.empty();
                for (char c : digits) all_digits = all_digits && is_digit(c);
                if (all_digits) {
                    // More than 12 digits is refused before conversion, which keeps n far from
                    // uint64 overflow.
                    if (digits.size() > 12) return fail("literal size out of range");
                    std::uint64_t n = 0;
                    for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
                    if (n > limits_.max_literal)
                        return fail(fmt::format("literal of {} bytes exceeds the limit of {}", n,
                                                limits_.max_literal));
                    // The announced size counts toward max_response before its bytes arrive.
                    if (cur_size_ + n > limits_.max_response)
                        return fail(fmt::format("response larger than {} bytes", limits_.max_response));
                    announced = n;
                }
            }
        }
        cur_.lines.push_back(std::move(line));
        if (announced) {
            cur_size_ += *announced;
            cur_.literals.emplace_back();
            // Reserve for ordinary sizes only; a huge announcement grows as bytes arrive.
            cur_.literals.back().reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(*announced, 1u << 20)));
            literal_left_ = static_cast<std::size_t>(*announced);
            continue;
        }
        // A line without an announcement ends the response, and cur_ and cur_size_ start fresh for
        // the next one.
        RawResponse done = std::move(cur_);
        cur_ = RawResponse{};
        cur_size_ = 0;
        compact();
        return std::optional<RawResponse>{std::move(done)};
    }
}

}  // namespace ostrel::imap

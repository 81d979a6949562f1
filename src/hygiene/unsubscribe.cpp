/*
 * Finds the first web address in a List-Unsubscribe header and POSTs the one-click form body to
 * it. Each answered request is written to the ledger with its host and byte counts, and the answer
 * is reduced to ok, its status, or a short error text.
 */
#include "hygiene/unsubscribe.h"

#include "core/ledger.h"
#include "core/text.h"
#include "net/http.h"

namespace ostrel::hygiene {
namespace {

// Enough for any status page; the rest of a body is never read.
constexpr std::size_t kBodyKept = 16 * 1024;

}  // namespace

std::optional<std::string> extract_http_link(const std::optional<std::string>& header) {
    // A missing header is read as empty text; the loop then runs once on an empty piece and stops.
    std::string_view text = header ? std::string_view(*header) : std::string_view();
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        piece = core::trim(piece);
        while (!piece.empty() && (piece.front() == '<' || piece.front() == '>')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == '<' || piece.back() == '>')) piece.remove_suffix(1);
        // Only a piece that begins with "http", case-sensitively, is taken; mailto pieces are
        // passed over and the search goes on to the next comma.
        if (piece.rfind("http", 0) == 0) return std::string(piece);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return std::nullopt;
}

OneClickResult one_click(const std::string& url, std::chrono::milliseconds timeout) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = "List-Unsubscribe=One-Click";
    req.content_type = "application/x-www-form-urlencoded";
    req.headers = {{"User-Agent", "Ostrel"}};
    req.timeout = timeout;
    req.follow_redirects = true;
    req.public_only = true;
    req.max_response_bytes = kBodyKept;
    req.truncate_body = true;
    OneClickResult out;
    auto answer = net::http_request(req);
    // The ledger records only requests that got an answer; the host is empty when the address
    // cannot be parsed.
    if (answer) {
        auto target = net::url_target(url);
        core::ledger::record({core::ledger::kUnsubscribe, target ? target->host : "", net::is_local_url(url),
                              static_cast<long long>(req.body.size()), static_cast<long long>(answer->body.size())});
    }
    if (!answer) {
        out.error = core::utf8_cut(core::valid_utf8(answer.error().text), kOneClickErrorChars);
        return out;
    }
    out.status = answer->status;
    // Any final status below 400 counts as done, including a 3xx the request did not follow
    // further.
    if (answer->status < 400) {
        out.ok = true;
    } else {
        out.error = "server said " + std::to_string(answer->status) + " — use the ↗ link instead";
    }
    return out;
}

}  // namespace ostrel::hygiene

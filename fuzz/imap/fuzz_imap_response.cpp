// Feeds server bytes to the streaming response reader and the tree builder,
// split where the first input byte says, then reads the tree the way the
// command layer and the body-structure walk do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/imap/mutf7.h"
#include "mail/imap/reader.h"

using namespace ostrel::imap;

namespace {

std::size_t walk(const Value& v, int depth) {
    std::size_t n = 1;
    if (auto s = v.str()) n += s->size();
    (void)v.number();
    if (v.is_list())
        for (std::size_t i = 0; i < v.size(); ++i) n += walk(*v.at(i), depth + 1);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Limits limits;
    limits.max_line = 1 << 16;
    limits.max_literal = 1 << 16;
    limits.max_response = 1 << 18;
    limits.max_depth = 64;
    ResponseReader reader(limits);
    std::size_t sink = 0;
    for (std::size_t off = 0; off < input.size(); off += chunk) {
        reader.feed(input.substr(off, chunk));
        for (;;) {
            auto raw = reader.next();
            if (!raw) return 0;
            if (!raw.value()) break;
            auto r = parse_response(std::move(*raw.value()), limits);
            if (!r) continue;
            for (const Value& v : r->values) sink += walk(v, 0);
            for (const Value& v : r->code_args) sink += walk(v, 0);
            if (r->keyword == "LIST" && r->values.size() >= 3)
                if (auto name = r->values[2].str()) sink += mutf7_decode(*name).value_or("").size();
            sink += r->values.empty() ? 0 : r->values[0].debug_string().size();
        }
    }
    return static_cast<int>(sink & 0);
}

/*
 * Wraps GMime, GLib and iconv for the mail code: parsing raw messages and headers, walking MIME
 * trees, decoding transfer encodings and charsets into valid UTF-8, and building outgoing parts
 * and their wire form. The entry points that start GMime work call gmime_init first, and it runs
 * g_mime_init once per process. Charset conversion uses a per-thread cache of iconv descriptors
 * shared by to_utf8 and charset_known. Cached descriptors are reset before each use, and callers
 * close only those the full cache did not keep.
 */
#include "mail/message/gmime.h"

#include <iconv.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/text.h"
#include "mail/message/date.h"

namespace ostrel::mail {
namespace {

// Attached messages nest; a hostile message may nest thousands deep.
constexpr int kMaxDepth = 64;

bool walk(GMimeObject* obj, const std::function<bool(GMimePart*)>& visit, int depth) {
    // A missing object, or one nested past kMaxDepth, is skipped without stopping the walk. Only
    // visit returning false stops it, and that false propagates up through every level.
    if (!obj || depth > kMaxDepth) return true;
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i)
            if (!walk(g_mime_multipart_get_part(mp, i), visit, depth + 1)) return false;
        return true;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        // An attached message is entered through its own top part, one level deeper.
        return inner ? walk(g_mime_message_get_mime_part(inner), visit, depth + 1) : true;
    }
    if (GMIME_IS_PART(obj)) return visit(GMIME_PART(obj));
    // Objects of other kinds are neither visited nor descended into.
    return true;
}

// iconv descriptors to UTF-8 by lower-case charset name, per thread: opening
// one loads and unloads glibc's converter module each time, which cost more
// than the conversion itself. Bounded, as every message can name new ones.
class IconvCache {
  public:
    ~IconvCache() {
        // kNone entries mark charsets iconv refused, so there is nothing to close for them.
        for (auto& [name, cd] : open_)
            if (cd != kNone) ::iconv_close(cd);
    }
    // A descriptor in its initial state, or kNone for a charset iconv does not know.
    // `owned` is set when the caller must close it (the cache is full).
    iconv_t get(const std::string& charset, bool& owned) {
        owned = false;
        if (auto it = open_.find(charset); it != open_.end()) {
            // Resetting the conversion state keeps any shift state or partial sequence left by the
            // previous use out of this conversion.
            if (it->second != kNone) ::iconv(it->second, nullptr, nullptr, nullptr, nullptr);
            return it->second;
        }
        gmime_init();
        // A failed open yields kNone, which is cached as well, so an unknown charset is not tried
        // again.
        iconv_t cd = ::iconv_open("UTF-8", g_mime_charset_iconv_name(charset.c_str()));
        // Beyond 32 entries nothing more is cached. A newly opened descriptor is handed out as
        // owned, while a failed open needs no close.
        if (open_.size() < kMax)
            open_.emplace(charset, cd);
        else
            owned = cd != kNone;
        return cd;
    }
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  private:
    static constexpr std::size_t kMax = 32;
    std::map<std::string, iconv_t> open_;
};

// thread_local gives each thread its own map and descriptors, so the cache needs no lock.
thread_local IconvCache t_iconv;

}  // namespace

bool charset_known(const std::string& charset) {
    bool owned = false;
    // Goes through the same cache, so a check also opens and keeps the descriptor that a later
    // to_utf8 call will use.
    iconv_t cd = t_iconv.get(charset, owned);
    if (owned) ::iconv_close(cd);
    return cd != IconvCache::kNone;
}

void gmime_init() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait until g_mime_init has finished.
    std::call_once(once, [] { g_mime_init(); });
}

GPtr<GMimeMessage> parse_message(std::string_view raw) {
    gmime_init();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // GMIME_FORMAT_MESSAGE reads the input as one message with headers rather than as an mbox.
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::optional<std::string> header(GMimeObject* obj, const char* name) {
    if (!obj) return std::nullopt;
    const char* v = g_mime_object_get_header(obj, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string decode_words(std::string_view value) {
    gmime_init();
    std::string in(value);
    char* out = g_mime_utils_header_decode_text(nullptr, in.c_str());
    // When GMime returns nothing, the raw value is kept, forced into valid UTF-8.
    if (!out) return core::valid_utf8(value);
    std::string s = core::valid_utf8(out);
    // The decoded text is allocated by GLib and is freed once it has been copied.
    g_free(out);
    return s;
}

std::vector<Address> parse_addresses(std::string_view value) {
    gmime_init();
    std::vector<Address> out;
    std::string in(value);
    InternetAddressList* list = internet_address_list_parse(nullptr, in.c_str());
    if (!list) return out;
    std::function<void(InternetAddressList*, int)> add = [&](InternetAddressList* l, int depth) {
        int n = internet_address_list_length(l);
        // depth < 4 ends the recursion: mailboxes up to three group levels down are kept, and
        // members of groups nested deeper are dropped.
        for (int i = 0; i < n && depth < 4; ++i) {
            InternetAddress* a = internet_address_list_get_address(l, i);
            if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
                const char* name = internet_address_get_name(a);
                const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
                // A group adds no entry of its own; a missing name or address becomes an empty
                // string.
                out.push_back({core::valid_utf8(name ? name : ""), core::valid_utf8(addr ? addr : "")});
            } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
                add(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), depth + 1);
            }
        }
    };
    add(list, 0);
    g_object_unref(list);
    return out;
}

std::optional<long long> parse_date(std::string_view value) {
    // GMime loses the time of "00:01+0000" and the minute of "10:00+0200",
    // reads "50" as 2050 and military zones with RFC 822's inverted sign.
    if (auto r = read_rfc5322_date(value); r.matched) return r.unix_seconds;
    gmime_init();
    std::string in(core::trim(value));
    // Blank text is no date, and GMime is not asked.
    if (in.empty()) return std::nullopt;
    GDateTime* dt = g_mime_utils_header_decode_date(in.c_str());
    if (!dt) return std::nullopt;
    long long t = g_date_time_to_unix(dt);
    g_date_time_unref(dt);
    return t;
}

void walk_parts(GMimeObject* root, const std::function<bool(GMimePart*)>& visit) { walk(root, visit, 0); }

std::string content_type_of(GMimeObject* part) {
    GMimeContentType* ct = part ? g_mime_object_get_content_type(part) : nullptr;
    // Without a content type the MIME default text/plain is assumed; a missing type or subtype
    // falls back on its own to "text" or "plain".
    if (!ct) return "text/plain";
    const char* t = g_mime_content_type_get_media_type(ct);
    const char* s = g_mime_content_type_get_media_subtype(ct);
    return core::to_lower(std::string(t ? t : "text") + "/" + (s ? s : "plain"));
}

std::optional<std::string> content_type_param(GMimeObject* part, const char* name) {
    GMimeContentType* ct = part ? g_mime_object_get_content_type(part) : nullptr;
    if (!ct) return std::nullopt;
    const char* v = g_mime_content_type_get_parameter(ct, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> decoded_content(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return std::nullopt;
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    // The data wrapper writes the content with its transfer encoding removed. A write error gives
    // nothing, while an empty body gives an empty string.
    if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return std::nullopt;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    if (!bytes) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string decode_transfer_encoding(std::string_view bytes, std::string_view encoding) {
    // Only base64 and quoted-printable are decoded; 7bit, 8bit, binary, an empty name or any other
    // value comes back unchanged.
    const std::string name = core::to_lower(core::trim(encoding));
    GMimeContentEncoding kind;
    if (name == "base64")
        kind = GMIME_CONTENT_ENCODING_BASE64;
    else if (name == "quoted-printable")
        kind = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    else
        return std::string(bytes);
    gmime_init();
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, kind);
    // In slices, so the output buffer stays small whatever the input size.
    constexpr std::size_t kSlice = 64 * 1024;
    std::string out;
    out.reserve(bytes.size());
    // Decoding never grows a slice by more than the few characters the state holds back.
    std::string buf(std::max<std::size_t>(g_mime_encoding_outlen(&state, kSlice), kSlice) + 64, '\0');
    std::size_t pos = 0;
    // A do-while loop, so that even empty input reaches g_mime_encoding_flush once.
    do {
        const std::size_t n = std::min(kSlice, bytes.size() - pos);
        const bool last = pos + n == bytes.size();
        // Only the final slice flushes; earlier steps may keep a partial group of characters in
        // state for the next slice.
        const std::size_t made = last ? g_mime_encoding_flush(&state, bytes.data() + pos, n, buf.data())
                                      : g_mime_encoding_step(&state, bytes.data() + pos, n, buf.data());
        out.append(buf.data(), made);
        pos += n;
    } while (pos < bytes.size());
    return out;
}

std::string to_utf8(std::string_view bytes, const std::string& charset) {
    std::string cs = core::to_lower(core::trim(charset));
    // These charsets need no conversion, only UTF-8 validation, and an empty charset is handled
    // the same way.
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii")
        return core::valid_utf8(bytes);
    bool owned = false;
    iconv_t cd = t_iconv.get(cs, owned);
    // A charset iconv does not know keeps the bytes as they are, validated as UTF-8, rather than
    // failing.
    if (cd == IconvCache::kNone) return core::valid_utf8(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char buf[4096];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<size_t>(o - buf));
        if (rc == static_cast<size_t>(-1)) {
            // E2BIG only means buf is full. What fit has already been appended, so the loop goes
            // on converting.
            if (errno == E2BIG) continue;
            // Invalid or truncated input: one replacement character, skip a byte.
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
            // Clears the state left by the bad byte so that conversion restarts from the initial
            // state.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* o = buf;
    size_t o_left = sizeof buf;
    // A call with null input lets iconv write any closing output that is still pending.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (owned) ::iconv_close(cd);
    return core::valid_utf8(out);
}

GPtr<GMimeMessage> new_message() {
    gmime_init();
    return GPtr<GMimeMessage>(g_mime_message_new(TRUE));
}

GPtr<GMimePart> text_part(const char* subtype, std::string_view utf8_text) {
    gmime_init();
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    std::string text(utf8_text);
    // Sets the content and charset=utf-8 (us-ascii when the text is ASCII).
    g_mime_text_part_set_charset(part, "utf-8");
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GPtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part), content.get());
    // Picks the encoding from the content under a 7bit constraint, so the part can travel through
    // 7-bit transports.
    g_mime_part_set_content_encoding(GMIME_PART(part), g_mime_part_get_best_content_encoding(
                                                           GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return GPtr<GMimePart>(GMIME_PART(part));
}

GPtr<GMimePart> data_part(std::string_view content_type, std::string_view bytes) {
    gmime_init();
    std::string type(content_type);
    GPtr<GMimeContentType> ct(g_mime_content_type_parse(nullptr, type.c_str()));
    const char* media = ct ? g_mime_content_type_get_media_type(ct.get()) : nullptr;
    const char* sub = ct ? g_mime_content_type_get_media_subtype(ct.get()) : nullptr;
    // A type that does not parse, lacks a slash or has an empty half becomes
    // application/octet-stream.
    bool usable = media && sub && *media && *sub && type.find('/') != std::string::npos;
    GMimePart* part = usable ? g_mime_part_new_with_type(media, sub)
                             : g_mime_part_new_with_type("application", "octet-stream");
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    // Data parts are always base64, whatever their bytes.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return GPtr<GMimePart>(part);
}

GPtr<GMimeMultipart> multipart(const char* subtype) {
    gmime_init();
    return GPtr<GMimeMultipart>(g_mime_multipart_new_with_subtype(subtype));
}

void multipart_add(GMimeMultipart* multipart, GMimeObject* part) {
    g_mime_multipart_add(multipart, part);
}

void set_disposition(GMimePart* part, const char* disposition, const std::string& filename) {
    g_mime_object_set_disposition(GMIME_OBJECT(part), disposition);
    // An empty filename sets the disposition without a filename parameter.
    if (!filename.empty()) {
        GMimeContentDisposition* d = g_mime_object_get_content_disposition(GMIME_OBJECT(part));
        g_mime_content_disposition_set_parameter(d, "filename", filename.c_str());
    }
}

void set_content_id(GMimePart* part, const std::string& id) {
    g_mime_object_set_content_id(GMIME_OBJECT(part), id.c_str());
}

std::string generate_message_id(const std::string& domain) {
    gmime_init();
    char* id = g_mime_utils_generate_message_id(domain.c_str());
    // An empty string when GMime returns no id.
    std::string out = id ? id : "";
    g_free(id);
    return out;
}

std::string to_wire(GMimeObject* object) {
    gmime_init();
    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    // DOS newline format makes every line end in CRLF.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(object, options, mem.get());
    g_mime_format_options_free(options);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    // An empty string when the stream has no byte array.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

}  // namespace ostrel::mail

// The one adapter over GMime: initialisation, lenient parsing from bytes,
// owned handles, and the few GMime calls the rest of the mail code needs.
// Every GObject returned here is owned by a GPtr (g_object_unref on scope
// exit); strings are returned as std::string (GMime's copies are freed here).
#pragma once

#include <gmime/gmime.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::mail {

template <typename T>
class GPtr {
  public:
    GPtr() = default;
    explicit GPtr(T* p) : p_(p) {}
    ~GPtr() { reset(); }
    GPtr(GPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    GPtr& operator=(GPtr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    GPtr(const GPtr&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) g_object_unref(p_);
        p_ = nullptr;
    }

  private:
    T* p_ = nullptr;
};

void gmime_init();  // once per process; every function below calls it

// Parses a message leniently: a cut-off message parses as far as it goes.
// nullptr-holding GPtr only when GMime cannot produce a message at all.
GPtr<GMimeMessage> parse_message(std::string_view raw);

// First header of that name on the object, unfolded but not decoded.
std::optional<std::string> header(GMimeObject* obj, const char* name);

// RFC 2047 decoding with GMime's lenient rules; the result is valid UTF-8.
std::string decode_words(std::string_view value);

struct Address {
    std::string name;
    std::string addr;
};
// Mailboxes of an address list, groups flattened, in order.
std::vector<Address> parse_addresses(std::string_view value);

// A Date header as Unix seconds, or nullopt when it does not parse: read by
// RFC 5322 (date.h); shapes outside it (asctime, "1-Jan-2024") by GMime.
std::optional<long long> parse_date(std::string_view value);

// Depth first over every part, the message's own part first; parts of
// attached messages are visited too. Stop by returning false.
void walk_parts(GMimeObject* root, const std::function<bool(GMimePart*)>& visit);

// "type/subtype", lower case.
std::string content_type_of(GMimeObject* part);
std::optional<std::string> content_type_param(GMimeObject* part, const char* name);

// The part's content with its transfer encoding undone; nullopt when it
// cannot be decoded.
std::optional<std::string> decoded_content(GMimePart* part);
// Undoes a content transfer encoding given by name (any letter case):
// "base64" leniently (characters outside the alphabet, line breaks among
// them, are skipped) and "quoted-printable"; any other name returns the
// bytes unchanged.
std::string decode_transfer_encoding(std::string_view bytes, std::string_view encoding);

// Bytes in the named charset to UTF-8, undecodable bytes replaced; an unknown
// charset is read as UTF-8.
std::string to_utf8(std::string_view bytes, const std::string& charset);
// Whether iconv converts the charset (a lower-case name) to UTF-8.
bool charset_known(const std::string& charset);

// ---- Building outgoing messages ----
// Parts are owned by the returned GPtr; adding a part to a multipart or a
// message takes a reference of its own, so the GPtr may go out of scope.

// An empty message (no headers beyond what GMime adds itself).
GPtr<GMimeMessage> new_message();

// A text/<subtype> part holding UTF-8 text (charset=utf-8), with the transfer
// encoding that keeps every line 7-bit and short enough for SMTP.
GPtr<GMimePart> text_part(const char* subtype, std::string_view utf8_text);

// A part of the given "type/subtype" holding the bytes, Base64-encoded. A
// content type that does not parse becomes application/octet-stream.
GPtr<GMimePart> data_part(std::string_view content_type, std::string_view bytes);

GPtr<GMimeMultipart> multipart(const char* subtype);
void multipart_add(GMimeMultipart* multipart, GMimeObject* part);

// Content-Disposition with a filename parameter (encoded by GMime when needed).
void set_disposition(GMimePart* part, const char* disposition, const std::string& filename = {});
// Sets Content-ID to <id>; `id` is given without angle brackets.
void set_content_id(GMimePart* part, const std::string& id);

// A new unique "unique@domain" (no angle brackets).
std::string generate_message_id(const std::string& domain);

// The whole object as it goes on the wire, CRLF line ends.
std::string to_wire(GMimeObject* object);

}  // namespace ostrel::mail

// Signature HTML from the editor: cleaning, the text rendering and the
// data-URI images. Cleaning must be stable (cleaning its own output changes
// nothing) and every output valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "mail/signature/signature.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view html(reinterpret_cast<const char*>(data), size);
    std::string clean = signature::sanitize(html);
    if (core::valid_utf8(clean) != clean) __builtin_trap();
    if (signature::sanitize(clean) != clean) __builtin_trap();
    std::string text = signature::to_text(clean);
    if (core::valid_utf8(text) != text) __builtin_trap();
    try {
        auto images = signature::extract_images(clean);
        if (images.html.find(";base64,") != std::string::npos && images.images.empty() &&
            clean.find(";base64,") == std::string::npos)
            __builtin_trap();  // nothing may invent a data URI
        for (const auto& image : images.images)
            if (image.content_id.size() < 3 || image.content_id.front() != '<') __builtin_trap();
    } catch (const signature::SignatureError&) {
    }
    auto decoded = signature::decode_base64(html);
    (void)decoded;
    return 0;
}

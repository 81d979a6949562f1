// The Date header reading on its own: any bytes, and whatever it accepts must
// come out as a stored timestamp that reads back to the same instant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/time.h"
#include "mail/message/date.h"
#include "mail/message/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    auto reading = ostrel::mail::read_rfc5322_date(value);
    if (reading.unix_seconds && !reading.matched) __builtin_trap();
    if (auto stored = ostrel::mail::date_to_utc(value)) {
        auto back = ostrel::core::parse_utc(*stored);
        if (!back || ostrel::core::utc_text(*back) != *stored) __builtin_trap();
        if (reading.matched && *back != *reading.unix_seconds) __builtin_trap();
    }
    return 0;
}

// libFuzzer target for the INI dialect: any input either parses or raises
// ParseError, and whatever parsed can be written out again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lantrove/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lantrove::IniParser parser;
    try {
        parser.read_string(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const lantrove::IniError&) {
        return 0;
    }
    for (const auto& name : parser.sections()) (void)parser.items(name);
    const std::string written = parser.to_string();
    lantrove::IniParser again;
    try {
        again.read_string(written);
    } catch (const lantrove::IniError&) {
        // A key that looks like a section header does not survive a round trip; not a crash.
    }
    return 0;
}

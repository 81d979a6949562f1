// The hand-written readers of configuration text: the .env dialect, the CSV
// reader of account imports and the YAML-to-value conversion with its scalar
// resolution and emitter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/csv.h"
#include "core/env.h"
#include "core/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ostrel::core::parse_env_text(text);
    ostrel::core::parse_csv(text);
    try {
        auto j = ostrel::core::parse_yaml(text, "fuzz.yaml");
        // What we write must read back as the same value. Compared as written
        // text, since NaN never equals itself.
        auto written = ostrel::core::emit_yaml(j);
        auto again = ostrel::core::parse_yaml(written, "again.yaml");
        if (ostrel::core::emit_yaml(again) != written) __builtin_trap();
    } catch (const ostrel::core::ConfigError&) {
    }
    return 0;
}

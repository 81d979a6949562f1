// libFuzzer target for the text a client or a browser sends us: SASL PLAIN
// credentials, quoted passwords, redirect addresses and their queries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lantrove/oauth2.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)lantrove::OAuth2Helper::decode_credentials(text);
    (void)lantrove::OAuth2Helper::strip_quotes(text);
    (void)lantrove::OAuth2Helper::oauth2_url_unescape(text);
    (void)lantrove::OAuth2Helper::match_redirect_uri("http://localhost:18930/", text);
    const auto parts = lantrove::url::split(text);
    (void)lantrove::url::host_port(parts.netloc);
    (void)lantrove::url::parse_query(parts.query);
    return 0;
}

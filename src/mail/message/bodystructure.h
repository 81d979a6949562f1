// The attachment list of a message, read from its IMAP BODYSTRUCTURE without
// downloading any part.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mail/imap/value.h"

namespace ostrel::mail {

struct AttachmentInfo {
    std::string section;   // "s": IMAP section number, "1.2"
    std::string name;      // "n": decoded, at most 150 characters
    std::string type;      // "t": maintype/subtype, lower case
    std::string encoding;  // "e": lower case, or ""
    long long size = 0;    // "z"
};

// Named parts of the structure, depth first. nullptr gives an empty list.
std::vector<AttachmentInfo> walk_bodystructure(const imap::Value* structure, const std::string& section = "");

// The descriptors as stored in messages.attachments: keys s, n, t, e, z in that order.
nlohmann::ordered_json attachments_json(const std::vector<AttachmentInfo>& list);

}  // namespace ostrel::mail

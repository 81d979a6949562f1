// A deterministic corpus of varied, realistic messages for benchmarks:
// personal plain text, newsletters in HTML with inline images, notifications,
// multipart/alternative, attachments, invitations, other charsets.
#pragma once

#include <string>
#include <vector>

namespace benchcorpus {

std::string message(int index);  // the index-th message of the corpus (any index)
// A fifth HTML newsletters, a fifth with an attachment of 20-80 KB, the rest plain
// text replies of every length: the shape of a typical personal INBOX.
std::string mixed_message(int index);
// Real-world MIME shapes: 8-bit and QP in several charsets (windows-1252,
// ISO-8859-1, ISO-2022-JP, an unknown one), Base64 HTML, nested alternative
// inside related and mixed, forwarded messages, inline images, signatures.
std::string realworld_message(int index);

}  // namespace benchcorpus

// A deterministic corpus of varied, realistic messages for benchmarks:
// personal plain text, newsletters in HTML with inline images, notifications,
// multipart/alternative, attachments, invitations, other charsets.
#pragma once

#include <string>
#include <vector>

namespace benchcorpus {

std::string message(int index);  // the index-th message of the corpus (any index)

}  // namespace benchcorpus

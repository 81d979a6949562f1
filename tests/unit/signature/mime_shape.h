// The MIME tree of a message as one line, e.g.
// "multipart/alternative[text/plain,multipart/related[text/html,image/png]]".
#pragma once

#include <string>

#include "mail/message/gmime.h"

namespace mimetest {

// Multiparts list their children in order inside brackets, recursing into nested multiparts; a
// null object prints (none).
inline std::string shape(GMimeObject* obj) {
    if (!obj) return "(none)";
    std::string s = ostrel::mail::content_type_of(obj);
    if (GMIME_IS_MULTIPART(obj)) {
        s += "[";
        auto* mp = GMIME_MULTIPART(obj);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            s += (i ? "," : "") + shape(g_mime_multipart_get_part(mp, i));
        s += "]";
    }
    return s;
}

inline std::string shape(GMimeMessage* m) {
    return shape(g_mime_message_get_mime_part(m));
}

// Decoded content of the n-th leaf part (depth first), or "".
inline std::string leaf(GMimeMessage* m, int n) {
    std::string out;
    int i = 0;
    // walk_parts visits leaf parts depth first; returning false stops the walk once the n-th,
    // counted from 0, is reached, and out stays empty if there are fewer.
    ostrel::mail::walk_parts(g_mime_message_get_mime_part(m), [&](GMimePart* p) {
        if (i++ != n) return true;
        out = ostrel::mail::decoded_content(p).value_or("");
        return false;
    });
    return out;
}

// Uses the same walk as leaf but returns the part itself, or nullptr when there are fewer than n+1
// leaves.
inline GMimePart* leaf_part(GMimeMessage* m, int n) {
    GMimePart* found = nullptr;
    int i = 0;
    ostrel::mail::walk_parts(g_mime_message_get_mime_part(m), [&](GMimePart* p) {
        if (i++ != n) return true;
        found = p;
        return false;
    });
    return found;
}

}  // namespace mimetest

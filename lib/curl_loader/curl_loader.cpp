// The libcurl functions Ostrel calls, each forwarding to libcurl.so.4, which is
// opened on the first call. Options and info requests pass one value after the
// option, whose type libcurl encodes in the option's number.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace {

// Opens libcurl.so.4 on the first call from any wrapper. A failed open is not retried: the null
// handle is kept, and later calls throw again, naming the library when dlerror has no text left to
// report.
void* library() {
    static void* const handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw std::runtime_error(std::string("libcurl could not be loaded: ") + (why ? why : "libcurl.so.4"));
    }
    return handle;
}

// Throws rather than returning null, so a wrapper never calls through a missing symbol.
void* symbol(const char* name) {
    void* found = dlsym(library(), name);
    if (!found) throw std::runtime_error(std::string("libcurl lacks ") + name);
    return found;
}

}  // namespace

// The real function, looked up once.
#define OSTREL_REAL(name) \
    ([] { static const auto f = reinterpret_cast<decltype(&::name)>(symbol(#name)); return f; }())

extern "C" {

// Each wrapper has the exact signature of the libcurl function it shadows, so decltype(&::name) in
// OSTREL_REAL gives the right pointer type; each expansion has its own lambda and static, so each
// wrapper resolves its symbol once.
CURLcode curl_global_init(long flags) { return OSTREL_REAL(curl_global_init)(flags); }
CURL* curl_easy_init() { return OSTREL_REAL(curl_easy_init)(); }
void curl_easy_cleanup(CURL* curl) { OSTREL_REAL(curl_easy_cleanup)(curl); }
CURLcode curl_easy_perform(CURL* curl) { return OSTREL_REAL(curl_easy_perform)(curl); }
const char* curl_easy_strerror(CURLcode code) { return OSTREL_REAL(curl_easy_strerror)(code); }

// A variadic call cannot be passed on as is, so the one argument is read with the type libcurl
// gives the option's number range: long below CURLOPTTYPE_OBJECTPOINT, then object pointer,
// function pointer, curl_off_t, and a pointer from CURLOPTTYPE_BLOB on. CURLOPT_TIMEOUT, in the
// long range, is read and passed as long.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    const auto real = OSTREL_REAL(curl_easy_setopt);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = real(curl, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = real(curl, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = real(curl, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = real(curl, option, va_arg(args, curl_off_t));
    else
        rc = real(curl, option, va_arg(args, void*));
    va_end(args);
    return rc;
}

// The list is closed before the call, since only the pointer it held is forwarded.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);  // every request takes a pointer to its answer
    va_end(args);
    return OSTREL_REAL(curl_easy_getinfo)(curl, info, out);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return OSTREL_REAL(curl_slist_append)(list, text);
}
void curl_slist_free_all(curl_slist* list) { OSTREL_REAL(curl_slist_free_all)(list); }
void curl_free(void* p) { OSTREL_REAL(curl_free)(p); }

CURLU* curl_url() { return OSTREL_REAL(curl_url)(); }
void curl_url_cleanup(CURLU* url) { OSTREL_REAL(curl_url_cleanup)(url); }
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    return OSTREL_REAL(curl_url_set)(url, part, content, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    return OSTREL_REAL(curl_url_get)(url, part, content, flags);
}

curl_mime* curl_mime_init(CURL* curl) { return OSTREL_REAL(curl_mime_init)(curl); }
void curl_mime_free(curl_mime* mime) { OSTREL_REAL(curl_mime_free)(mime); }
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return OSTREL_REAL(curl_mime_addpart)(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) { return OSTREL_REAL(curl_mime_name)(part, name); }
CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
    return OSTREL_REAL(curl_mime_filename)(part, name);
}
CURLcode curl_mime_type(curl_mimepart* part, const char* type) { return OSTREL_REAL(curl_mime_type)(part, type); }
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    return OSTREL_REAL(curl_mime_data)(part, data, size);
}

}  // extern "C"

// libcurl, loaded when it is first called. The process links these
// definitions of the libcurl functions it calls instead of libcurl itself: the
// first call opens libcurl.so.4 (dlopen) and every call goes on to the real
// function. A service that sends no webhook and talks to no S3 store then never
// maps libcurl nor the thirty shared objects it brings (gnutls, krb5, ldap,
// ssh2, rtmp, ...), about 6 MiB of its idle memory, which a C++ service pays
// in relocations and library constructors at start. No library offers this
// for a library it does not own (linkers bind eagerly or lazily, never load
// lazily), hence these few lines.
//
// When libcurl cannot be loaded, each function answers its own failure
// (CURLE_FAILED_INIT, a null handle, CURLUE_OUT_OF_MEMORY), so that callers
// report an error instead of the process ending.
//
// Threads: the load happens once (a function-local static); afterwards the
// functions are libcurl's own and as thread-safe as it documents.
#include <dlfcn.h>

#include <cstdarg>

#include <curl/curl.h>

namespace {

struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    bool loaded = false;
};

template <class F>
bool find(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

Curl load() {
    Curl c;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return c;
    c.loaded = find(lib, "curl_global_init", c.global_init) && find(lib, "curl_easy_init", c.easy_init) &&
               find(lib, "curl_easy_cleanup", c.easy_cleanup) && find(lib, "curl_easy_reset", c.easy_reset) &&
               find(lib, "curl_easy_setopt", c.easy_setopt) && find(lib, "curl_easy_perform", c.easy_perform) &&
               find(lib, "curl_easy_getinfo", c.easy_getinfo) && find(lib, "curl_easy_strerror", c.easy_strerror) &&
               find(lib, "curl_slist_append", c.slist_append) && find(lib, "curl_slist_free_all", c.slist_free_all) &&
               find(lib, "curl_free", c.free) && find(lib, "curl_url", c.url) &&
               find(lib, "curl_url_cleanup", c.url_cleanup) && find(lib, "curl_url_get", c.url_get) &&
               find(lib, "curl_url_set", c.url_set);
    return c;  // the library stays open for the life of the process
}

const Curl& curl() {
    static const Curl loaded = load();
    return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return curl().loaded ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
    if (curl().loaded) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
    if (curl().loaded) curl().easy_reset(handle);
}

// The option's number tells the type of its one argument (curl.h's
// CURLOPTTYPE_* ranges), as libcurl's own setopt reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = curl().easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = curl().easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        result = curl().easy_setopt(handle, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        result = curl().easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return curl().easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().loaded ? curl().easy_strerror(code) : "libcurl (libcurl.so.4) cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().loaded) curl().slist_free_all(list);
}

void curl_free(void* p) {
    if (curl().loaded) curl().free(p);
}

CURLU* curl_url(void) { return curl().loaded ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
    if (curl().loaded) curl().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return curl().loaded ? curl().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return curl().loaded ? curl().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

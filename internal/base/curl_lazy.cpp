// libcurl, loaded on the first download instead of at every start.
//
// libcurl and the score of libraries it needs (TLS, Kerberos, LDAP, SSH...)
// took most of the start-up time of `pdf-velmar markdown FILE`, which never
// downloads. The few entry points the downloader and the model client call are
// defined here and forward to the library, opened with dlopen when first used.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

// curl.h wraps this one in a type-checking macro.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  void (*free)(void*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  bool ok = false;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    c.ok = bind(lib, "curl_global_init", c.global_init) && bind(lib, "curl_easy_init", c.easy_init) &&
           bind(lib, "curl_easy_setopt", c.easy_setopt) && bind(lib, "curl_easy_perform", c.easy_perform) &&
           bind(lib, "curl_easy_getinfo", c.easy_getinfo) && bind(lib, "curl_easy_strerror", c.easy_strerror) &&
           bind(lib, "curl_easy_cleanup", c.easy_cleanup) && bind(lib, "curl_slist_append", c.slist_append) &&
           bind(lib, "curl_slist_free_all", c.slist_free_all) && bind(lib, "curl_free", c.free) &&
           bind(lib, "curl_url", c.url) && bind(lib, "curl_url_cleanup", c.url_cleanup) &&
           bind(lib, "curl_url_get", c.url_get) && bind(lib, "curl_url_set", c.url_set);
  });
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

// Every option value is one argument of a register's width (long, pointer or
// curl_off_t on this platform), passed on as it came.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  void* value = va_arg(ap, void*);
  va_end(ap);
  return curl().easy_setopt(h, option, value);
}

// The one argument is always a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return curl().easy_getinfo(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) { return curl().ok ? curl().easy_perform(h) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  return curl().ok ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

void curl_easy_cleanup(CURL* h) {
  if (curl().ok) curl().easy_cleanup(h);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

void curl_free(void* p) {
  if (curl().ok) curl().free(p);
}

CURLU* curl_url() { return curl().ok ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (curl().ok) curl().url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return curl().ok ? curl().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return curl().ok ? curl().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

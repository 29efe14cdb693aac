#include "base/deferred_lib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace base {

namespace {

[[noreturn]] void fail(const std::string& what) {
  // Neither the logger nor anything that allocates much: this may run inside
  // any library call of any thread.
  std::string line = "pdf-velmar: " + what + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

void DeferredLibrary::Load() {
  std::call_once(once_, [this] {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      fail(std::string("cannot open ") + soname_ + ": " + (why ? why : "unknown error"));
    }
  });
}

void* DeferredLibrary::Symbol(const char* name) {
  Load();
  void* p = dlsym(handle_, name);
  if (!p) fail(std::string("no ") + name + " in " + soname_);
  return p;
}

DeferredLibrary& LibCrypto() {
  static DeferredLibrary lib("libcrypto.so.3");
  return lib;
}

DeferredLibrary& LibGnuTLS() {
  static DeferredLibrary lib("libgnutls.so.30");
  return lib;
}

DeferredLibrary& LibHarfBuzz() {
  static DeferredLibrary lib("libharfbuzz.so.0");
  return lib;
}

DeferredLibrary& LibHarfBuzzSubset() {
  static DeferredLibrary lib("libharfbuzz-subset.so.0");
  return lib;
}

void LoadDeferredLibraries() {
  LibCrypto().Load();
  LibGnuTLS().Load();
  LibHarfBuzz().Load();
  LibHarfBuzzSubset().Load();
}

}  // namespace base

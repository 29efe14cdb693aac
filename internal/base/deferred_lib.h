// Shared libraries opened on first use instead of at every start.
//
// The loader maps, relocates and binds every library an executable names
// before main runs; for `pdf-velmar markdown FILE` that was most of the
// start-up, spent on libraries the command never calls (text shaping for
// appearances, TLS for encrypted files, hashing for downloads). Such a library
// is left out of the link; the few functions we call are defined by us with the
// library's own declarations (so a wrong signature does not compile) and
// forward to it, opened with dlopen when one of them is first called.
#pragma once

#include <mutex>

namespace base {

class DeferredLibrary {
 public:
  explicit constexpr DeferredLibrary(const char* soname) : soname_(soname) {}
  DeferredLibrary(const DeferredLibrary&) = delete;
  DeferredLibrary& operator=(const DeferredLibrary&) = delete;

  // Opens the library now. A library that cannot be opened ends the process
  // with a message, as the loader would have at start.
  void Load();
  // The address of one of its functions, opening it first; a missing
  // function ends the process the same way.
  void* Symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

// The libraries behind the forwarders. The service opens them all at start
// (LoadDeferredLibraries), so that a broken installation is found then and no
// request pays for an opening.
DeferredLibrary& LibCrypto();
DeferredLibrary& LibGnuTLS();
DeferredLibrary& LibHarfBuzz();
DeferredLibrary& LibHarfBuzzSubset();
void LoadDeferredLibraries();

}  // namespace base

// Defines the function `name` with the parameter list `params` (as declared by
// the library's header) forwarding the arguments `args` to the library's own.
#define VELMAR_DEFERRED(lib, ret, name, params, args)                                \
  ret name params {                                                                  \
    static const auto real = reinterpret_cast<decltype(&name)>((lib).Symbol(#name)); \
    return real args;                                                                \
  }

/*
 * Puts its own allocation functions in front of the C library's for the whole process. Each call
 * first looks up the real functions, is then counted if counting is on, and is either failed with
 * ENOMEM or passed on. Requests that come in during the lookup are served from a static arena,
 * whose blocks free and realloc must recognise later. The switches and counters are plain globals
 * shared by all callers, without locks.
 */
#include "failing_allocator.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using malloc_fn = void *(*)(std::size_t);
using calloc_fn = void *(*)(std::size_t, std::size_t);
using realloc_fn = void *(*)(void *, std::size_t);
using free_fn = void (*)(void *);

malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;

// dlsym itself allocates before the real functions are known: serve those
// few requests from a static arena that is never freed.
alignas(16) unsigned char arena[64 * 1024];
std::size_t arena_used;
// Breaks the recursion when dlsym allocates: the nested call returns from resolve at once and
// falls back to the arena.
bool resolving;

bool from_arena(const void *p) {
  return p >= static_cast<const void *>(arena) &&
         p < static_cast<const void *>(arena + sizeof arena);
}

void *arena_alloc(std::size_t size) {
  // Rounds up to a multiple of 16 so that the next block stays aligned: 20 becomes 32, and 16
  // stays 16.
  size = (size + 15) & ~std::size_t{15};
  if (arena_used + size > sizeof arena) {
    return nullptr;
  }
  void *p = arena + arena_used;
  arena_used += size;
  return p;
}

void resolve() {
  if (real_malloc != nullptr || resolving) {
    return;
  }
  resolving = true;
  real_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
  real_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
  real_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
  // Looked up last because a non-null real_malloc is what marks the lookup as done.
  real_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
  resolving = false;
}

bool counting;
std::size_t counted;
std::size_t fail_at; // 0: fail nothing
bool fail_strdup;

// True when this allocation is the one to fail.
bool should_fail() {
  if (!counting) {
    return false;
  }
  ++counted;
  // Equality makes exactly one allocation fail: after fail_nth(1) the first call brings counted to
  // 1 and fails, and the next one, at 2, goes through.
  return fail_at != 0 && counted == fail_at;
}

bool called_from_library(const void *return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libtavrin.so") != nullptr;
}

} // namespace

namespace failing_allocator {

void start_counting() {
  counted = 0;
  fail_at = 0;
  counting = true;
}

std::size_t stop_counting() {
  counting = false;
  fail_at = 0;
  return counted;
}

void fail_nth(std::size_t n) {
  counted = 0;
  fail_at = n;
  counting = true;
}

void fail_library_strdup(bool on) { fail_strdup = on; }

} // namespace failing_allocator

extern "C" {

void *malloc(std::size_t size) {
  resolve();
  if (real_malloc == nullptr) {
    return arena_alloc(size);
  }
  if (should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return real_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
  resolve();
  if (real_calloc == nullptr) {
    return arena_alloc(count * size); // the arena starts zeroed
  }
  if (should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return real_calloc(count, size);
}

void *realloc(void *old, std::size_t size) {
  resolve();
  if (from_arena(old)) {
    // This goes through the malloc above, which does the counting and failing for this path.
    void *p = malloc(size);
    if (p != nullptr) {
      const auto *from = static_cast<const unsigned char *>(old);
      // The arena keeps no block sizes, so the copy may take in bytes after the old block, but it
      // stops at the arena's end.
      const std::size_t left = static_cast<std::size_t>(arena + sizeof arena - from);
      std::memcpy(p, old, size < left ? size : left);
    }
    return p;
  }
  if (should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return real_realloc(old, size);
}

void free(void *p) {
  if (p == nullptr || from_arena(p)) {
    return;
  }
  resolve();
  real_free(p);
}

char *strdup(const char *text) {
  // The return address has to be taken in strdup itself, where it points into the caller's code.
  if (fail_strdup && called_from_library(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(malloc(size));
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
  }
  return copy;
}

} // extern "C"

// For tests: the global operator new and delete replaced by versions that
// can count what one thread allocates and make its nth allocation fail.
// Include it from exactly one source file of a test binary. Where the
// sanitizer runtime brings its own operator new (ThreadSanitizer), nothing
// is replaced and kAllocationHooks is false: tests that need the hooks skip.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define FR_ALLOCATION_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FR_ALLOCATION_HOOKS 0
#endif
#endif
#if !defined(FR_ALLOCATION_HOOKS)
#define FR_ALLOCATION_HOOKS 1
#endif

namespace test_allocation_hooks {

inline constexpr bool kAllocationHooks = FR_ALLOCATION_HOOKS != 0;

// This thread's state; all off by default.
inline thread_local int fail_countdown = 0;  // the nth allocation from now fails, once
inline thread_local bool failure_triggered = false;
inline thread_local bool counting = false;
inline thread_local std::size_t counted_bytes = 0;

}  // namespace test_allocation_hooks

#if FR_ALLOCATION_HOOKS

void* operator new(std::size_t size) {
  namespace hooks = test_allocation_hooks;
  if (hooks::fail_countdown > 0 && --hooks::fail_countdown == 0) {
    hooks::failure_triggered = true;
    throw std::bad_alloc();
  }
  if (hooks::counting) hooks::counted_bytes += size;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Every form that pairs with the one above, so that nothing allocated by
// another form is ever freed here.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#endif

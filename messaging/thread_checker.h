// Makes "main thread only" executable: in debug builds, an object that keeps
// a ThreadChecker stops the process with a clear message when it is used from
// another thread than the one that created it. Release builds check nothing
// and the checker takes no room worth mentioning.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace flutter {

class ThreadChecker {
 public:
  ThreadChecker() = default;

  // `what` names the object and operation, e.g. "BinaryMessengerImpl::Send".
  void Check([[maybe_unused]] const char* what) const {
#if !defined(NDEBUG)
    if (std::this_thread::get_id() != owner_) {
      std::fprintf(stderr,
                   "Fatal: %s called on another thread than the one that created it; the "
                   "messenger, channels and event sinks are used on the main thread only.\n",
                   what);
      std::fflush(stderr);
      std::abort();
    }
#endif
  }

 private:
#if !defined(NDEBUG)
  std::thread::id owner_ = std::this_thread::get_id();
#endif
};

}  // namespace flutter

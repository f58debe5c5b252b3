#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include "standin/standin_platform.h"

namespace standin {

namespace {

class PosixAppLibrary : public AppLibrary {
 public:
  PosixAppLibrary(void* handle, StandinAppMainFunction main) : handle_(handle), main_(main) {}
  ~PosixAppLibrary() override { dlclose(handle_); }
  StandinAppMainFunction main_function() const override { return main_; }

 private:
  void* handle_;
  StandinAppMainFunction main_;
};

}  // namespace

Utf16String ExecutableFolder() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return Utf16String();
  path.resize(static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return ToUtf16(slash == std::string::npos ? std::string() : path.substr(0, slash));
}

std::unique_ptr<AppLibrary> LoadAppLibrary(const Utf16String& path, std::string* error) {
  std::string native = ToUtf8(path.c_str());
  // Paths written for Windows ("data\app.so") work here too.
  std::replace(native.begin(), native.end(), '\\', '/');
  void* handle = native.empty() ? nullptr : dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? std::string(reason) : "cannot load " + native;
    return nullptr;
  }
  auto main = reinterpret_cast<StandinAppMainFunction>(dlsym(handle, STANDIN_APP_MAIN_SYMBOL));
  if (main == nullptr) {
    dlclose(handle);
    *error = native + " has no " STANDIN_APP_MAIN_SYMBOL;
    return nullptr;
  }
  return std::make_unique<PosixAppLibrary>(handle, main);
}

}  // namespace standin

#include "standin/standin_platform.h"

namespace standin {

namespace {

bool IsSeparator(Utf16Char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(const Utf16String& path) {
  if (!path.empty() && IsSeparator(path[0])) return true;  // rooted or UNC
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

Utf16String ResolveLibraryPath(const Utf16String& path, const Utf16String& folder) {
  if (path.empty() || IsAbsolute(path) || folder.empty()) return path;
#if defined(_WIN32)
  const Utf16Char separator = '\\';
#else
  const Utf16Char separator = '/';
#endif
  Utf16String resolved = folder;
  if (!IsSeparator(resolved.back())) resolved.push_back(separator);
  return resolved + path;
}

}  // namespace standin

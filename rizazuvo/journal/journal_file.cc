#include "rizazuvo/journal/journal_file.h"

Utf16String JoinPath(const Utf16String& folder, const Utf16String& name) {
  Utf16String path = folder;
  if (!path.empty() && !IsPathSeparator(path.back())) path.push_back(kPathSeparator);
  path += name;
  return path;
}

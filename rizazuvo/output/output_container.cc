#include "rizazuvo/output/output_container.h"

#include <cstddef>
#include <cstdint>

namespace {

std::uint16_t FoldAscii(Utf16Char unit) {
  const auto value = static_cast<std::uint16_t>(unit);
  return value >= u'A' && value <= u'Z' ? static_cast<std::uint16_t>(value + (u'a' - u'A')) : value;
}

bool ExtensionIs(const Utf16String& extension, const char* wanted) {
  std::size_t i = 0;
  for (; wanted[i] != 0; ++i) {
    if (i >= extension.size() || FoldAscii(extension[i]) != static_cast<std::uint16_t>(wanted[i])) {
      return false;
    }
  }
  return i == extension.size();
}

}  // namespace

std::optional<Guid> OutputContainerType(const Utf16String& path) {
  const std::size_t dot = path.find_last_of(Utf16Char{'.'});
  if (dot == Utf16String::npos) return std::nullopt;
  const std::size_t separator = path.find_last_of(Utf16String{Utf16Char{'\\'}, Utf16Char{'/'}});
  // A dot in a folder's name is no extension of the file.
  if (separator != Utf16String::npos && separator > dot) return std::nullopt;
  const Utf16String extension = path.substr(dot + 1);
  if (ExtensionIs(extension, "m4a") || ExtensionIs(extension, "mp4")) {
    return kMfTranscodeContainerTypeMpeg4;
  }
  return std::nullopt;
}

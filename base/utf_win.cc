#include <windows.h>

#include <climits>
#include <cwchar>
#include <string>
#include <string_view>

#include "base/utf.h"

std::string ToUtf8(const Utf16Char* text) {
  if (text == nullptr) return {};
  // Length -1 counts the terminator, which the result does not keep.
  const int with_terminator =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (with_terminator <= 1) return {};
  const int size = with_terminator - 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  const std::size_t length = std::wcslen(text);
  if (length > static_cast<std::size_t>(INT_MAX)) return {};
  const int written =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(),
                          size, nullptr, nullptr);
  if (written == 0) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Utf16String ToUtf16(std::string_view text) {
  // The Win32 call takes an int length; longer input cannot be converted whole.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  Utf16String out(static_cast<std::size_t>(size), L'\0');
  const int written =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
  if (written == 0) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

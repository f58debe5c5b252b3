// Strict conversions between the UTF-8 of every channel string and the
// UTF-16 of every Windows text. Text that is not valid in its encoding
// (unpaired surrogates, malformed or overlong UTF-8) converts to "".
#pragma once

#include <string>
#include <string_view>

#if defined(_WIN32)
using Utf16Char = wchar_t;  // what the Win32 W functions take
#else
using Utf16Char = char16_t;
#endif
using Utf16String = std::basic_string<Utf16Char>;

// Null gives "". Reads up to the terminating NUL.
std::string ToUtf8(const Utf16Char* text);
// The input need not be NUL-terminated.
Utf16String ToUtf16(std::string_view text);

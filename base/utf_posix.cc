#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf.h"

namespace {

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

std::string ToUtf8(const Utf16Char* text) {
  if (text == nullptr) return {};
  std::string out;
  for (const Utf16Char* p = text; *p != 0; ++p) {
    std::uint32_t unit = static_cast<std::uint16_t>(*p);
    if (IsLowSurrogate(unit)) return {};
    if (IsHighSurrogate(unit)) {
      std::uint32_t low = static_cast<std::uint16_t>(p[1]);  // p[1] is at worst the NUL
      if (!IsLowSurrogate(low)) return {};
      ++p;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(unit, out);
  }
  return out;
}

Utf16String ToUtf16(std::string_view text) {
  Utf16String out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t code_point;
    std::size_t length;
    // The lead byte bounds the continuation bytes; the ranges of the first
    // continuation byte rule out overlong forms, surrogates and values above
    // U+10FFFF in one place.
    unsigned char min_second = 0x80;
    unsigned char max_second = 0xBF;
    if (lead < 0x80) {
      code_point = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code_point = lead & 0x1F;
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code_point = lead & 0x0F;
      length = 3;
      if (lead == 0xE0) min_second = 0xA0;
      if (lead == 0xED) max_second = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code_point = lead & 0x07;
      length = 4;
      if (lead == 0xF0) min_second = 0x90;
      if (lead == 0xF4) max_second = 0x8F;
    } else {
      return {};
    }
    if (length > text.size() - i) return {};
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char low = k == 1 ? min_second : 0x80;
      const unsigned char high = k == 1 ? max_second : 0xBF;
      if (byte < low || byte > high) return {};
      code_point = (code_point << 6) | (byte & 0x3F);
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<Utf16Char>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<Utf16Char>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<Utf16Char>(code_point));
    }
    i += length;
  }
  return out;
}

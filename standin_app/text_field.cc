#include "standin_app/text_field.h"

namespace standin_app {

std::string EncodeUtf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return out;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

namespace {
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

void TextField::SetText(std::string text) {
  text_ = std::move(text);
  caret_ = text_.size();
}

std::size_t TextField::Previous(std::size_t at) const {
  if (at == 0) return 0;
  --at;
  while (at > 0 && IsContinuation(text_[at])) --at;
  return at;
}

std::size_t TextField::Next(std::size_t at) const {
  if (at >= text_.size()) return text_.size();
  ++at;
  while (at < text_.size() && IsContinuation(text_[at])) ++at;
  return at;
}

void TextField::Insert(std::uint32_t code_point) {
  if (code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point < 0xA0)) return;
  const std::string bytes = EncodeUtf8(code_point);
  text_.insert(caret_, bytes);
  caret_ += bytes.size();
}

void TextField::Backspace() {
  const std::size_t start = Previous(caret_);
  text_.erase(start, caret_ - start);
  caret_ = start;
}

void TextField::Delete() { text_.erase(caret_, Next(caret_) - caret_); }
void TextField::Left() { caret_ = Previous(caret_); }
void TextField::Right() { caret_ = Next(caret_); }

}  // namespace standin_app

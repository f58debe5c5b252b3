// A one-line text input: UTF-8 text and a caret at a code-point boundary.
#pragma once

#include <cstdint>
#include <string>

namespace standin_app {

class TextField {
 public:
  TextField() = default;
  explicit TextField(std::string text) { SetText(std::move(text)); }

  const std::string& text() const { return text_; }
  std::size_t caret() const { return caret_; }  // byte offset
  // Replaces the text; the caret goes to its end.
  void SetText(std::string text);

  // Control characters are ignored.
  void Insert(std::uint32_t code_point);
  void Backspace();
  void Delete();
  void Left();
  void Right();
  void Home() { caret_ = 0; }
  void End() { caret_ = text_.size(); }

 private:
  std::size_t Previous(std::size_t at) const;
  std::size_t Next(std::size_t at) const;

  std::string text_;
  std::size_t caret_ = 0;
};

// UTF-8 of one code point (surrogates and values past U+10FFFF give "").
std::string EncodeUtf8(std::uint32_t code_point);

}  // namespace standin_app

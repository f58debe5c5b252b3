// The log lines of the shell's test application library, shared by the
// library and the tests that read its log.
#pragma once

#include <string>

namespace shell_test_app {

// Texts from the host go into the log in hexadecimal, so that every byte
// (NUL included) can be compared.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string EventLine(const std::string& type, const std::string& url) {
  return "event " + type + " " + Hex(url);
}
inline std::string ConsumedLine(const std::string& link) { return "consumed " + Hex(link); }

}  // namespace shell_test_app

// A HostShell for tests: records every call in order and fails the steps it
// is told to fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_channel/host_shell.h"

class FakeHostShell : public HostShell {
 public:
  struct Call {
    enum class Kind { kOpenTarget, kExecutablePath, kStartExecutable, kPostClose };
    Kind kind;
    Utf16String text;       // target or path
    HWND window = nullptr;  // kPostClose only

    bool operator==(const Call&) const = default;
  };

  bool OpenTarget(const Utf16String& target) override {
    calls.push_back({Call::Kind::kOpenTarget, target});
    return !fail_open;
  }
  std::optional<Utf16String> ExecutablePath() override {
    calls.push_back({Call::Kind::kExecutablePath, {}});
    if (fail_executable_path) return std::nullopt;
    return executable_path;
  }
  bool StartExecutable(const Utf16String& path) override {
    calls.push_back({Call::Kind::kStartExecutable, path});
    return !fail_start;
  }
  void PostClose(HWND window) override { calls.push_back({Call::Kind::kPostClose, {}, window}); }

  bool fail_open = false;
  bool fail_executable_path = false;
  bool fail_start = false;
  Utf16String executable_path = ToUtf16("C:\\Fernhollow\\fernhollow_rizazuvo.exe");
  std::vector<Call> calls;
};

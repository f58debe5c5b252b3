// What must hold for any bytes given to the three decoders. Shared by the
// libFuzzer targets and by the test that replays the inputs kept in
// fuzz_regressions/, so both check the same things.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "messaging/byte_streams.h"
#include "messaging/encodable_value.h"
#include "messaging/method_result.h"
#include "messaging/standard_codec.h"
#include "messaging/standard_method_codec.h"

namespace flutter::fuzz_checks {

// Counts the diagnostic lines written to std::cerr while it lives, and
// drops them.
class DiagnosticCounter : public std::streambuf {
 public:
  DiagnosticCounter() : previous_(std::cerr.rdbuf(this)) {}
  ~DiagnosticCounter() override { std::cerr.rdbuf(previous_); }
  DiagnosticCounter(const DiagnosticCounter&) = delete;
  DiagnosticCounter& operator=(const DiagnosticCounter&) = delete;

  std::size_t lines() const { return lines_; }

 protected:
  int_type overflow(int_type c) override {
    if (c == '\n') ++lines_;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) lines_ += s[i] == '\n';
    return n;
  }

 private:
  std::streambuf* previous_;
  std::size_t lines_ = 0;
};

// Every diagnostic comes from a byte read, a failed read or a list or map
// running dry, so a message can never cause more than a few per byte.
inline bool DiagnosticsBounded(std::size_t lines, std::size_t size) {
  return lines <= 5 * size + 5;
}

// Returns what went wrong, or "" when all holds.
inline std::string CheckValueDecode(const std::uint8_t* data, std::size_t size) {
  const auto& serializer = StandardCodecSerializer::SharedInstance();
  DiagnosticCounter diagnostics;
  ByteBufferStreamReader reader(data, size);
  const EncodableValue value = serializer.ReadNextValue(&reader);
  if (!DiagnosticsBounded(diagnostics.lines(), size)) return "too many diagnostics";
  if (value < value) return "value sorts before itself";
  // Whatever was decoded can be written and read again.
  std::vector<std::uint8_t> bytes;
  ByteBufferStreamWriter writer(&bytes);
  serializer.WriteValue(value, &writer);
  ByteBufferStreamReader again(bytes.data(), bytes.size());
  const EncodableValue reread = serializer.ReadNextValue(&again);
  if (reread.index() != value.index()) return "re-encoded value reads back as another type";
  return "";
}

inline std::string CheckMethodCallDecode(const std::uint8_t* data, std::size_t size) {
  const auto& codec = StandardMethodCodec::SharedInstance();
  DiagnosticCounter diagnostics;
  const auto call = codec.DecodeCall(data, size);
  if (!DiagnosticsBounded(diagnostics.lines(), size)) return "too many diagnostics";
  if (!call) return "";
  if (call->arguments() == nullptr) return "decoded call without an arguments value";
  const auto bytes = codec.EncodeCall(*call);
  const auto again = codec.DecodeCall(bytes->data(), bytes->size());
  if (!again || again->method_name() != call->method_name()) {
    return "re-encoded call lost its method name";
  }
  return "";
}

class CountingResult : public MethodResult {
 public:
  void Success(const EncodableValue*) override { ++calls; }
  void Error(const std::string&, const std::string&, const EncodableValue*) override { ++calls; }
  void NotImplemented() override { ++calls; }
  int calls = 0;
};

inline std::string CheckReplyDecode(const std::uint8_t* data, std::size_t size) {
  DiagnosticCounter diagnostics;
  CountingResult result;
  const bool envelope =
      StandardMethodCodec::SharedInstance().DecodeReply(data, size, &result);
  if (!DiagnosticsBounded(diagnostics.lines(), size)) return "too many diagnostics";
  if (result.calls != (envelope ? 1 : 0)) return "result not called exactly once per envelope";
  return "";
}

}  // namespace flutter::fuzz_checks

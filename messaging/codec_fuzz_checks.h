// What must hold for any bytes given to the three decoders. Shared by the
// libFuzzer targets and by the test that replays the inputs kept in
// fuzz_regressions/, so both check the same things.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "messaging/byte_streams.h"
#include "messaging/codec_forwarding_streams.h"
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

struct Decoding {
  EncodableValue value;
  std::size_t position = 0;
  std::size_t diagnostics = 0;
};

// Reads one value over the buffer streams, or over other streams (the
// serializer's general route).
inline Decoding DecodeValue(const std::uint8_t* data, std::size_t size, bool other_streams) {
  DiagnosticCounter diagnostics;
  ByteBufferStreamReader reader(data, size);
  ForwardingReader forwarding(&reader);
  Decoding out;
  out.value = StandardCodecSerializer::SharedInstance().ReadNextValue(
      other_streams ? static_cast<ByteStreamReader*>(&forwarding) : &reader);
  out.position = reader.position();
  out.diagnostics = diagnostics.lines();
  return out;
}

inline std::vector<std::uint8_t> EncodeValue(const EncodableValue& value, bool other_streams) {
  std::vector<std::uint8_t> bytes;
  ByteBufferStreamWriter writer(&bytes);
  ForwardingWriter forwarding(&writer);
  StandardCodecSerializer::SharedInstance().WriteValue(
      value, other_streams ? static_cast<ByteStreamWriter*>(&forwarding) : &writer);
  return bytes;
}

// Returns what went wrong, or "" when all holds.
inline std::string CheckValueDecode(const std::uint8_t* data, std::size_t size) {
  const Decoding direct = DecodeValue(data, size, false);
  if (!DiagnosticsBounded(direct.diagnostics, size)) return "too many diagnostics";
  if (direct.value < direct.value) return "value sorts before itself";

  // The same message at an odd address, and through other streams, reads
  // the same: same diagnostics, same position, same value (compared by its
  // encoding, which a NaN does not upset).
  std::vector<std::uint8_t> shifted(size + 1);
  if (size != 0) std::memcpy(shifted.data() + 1, data, size);
  const Decoding odd = DecodeValue(shifted.data() + 1, size, false);
  const Decoding other = DecodeValue(data, size, true);
  const std::vector<std::uint8_t> bytes = EncodeValue(direct.value, false);
  for (const Decoding* d : {&odd, &other}) {
    if (d->diagnostics != direct.diagnostics || d->position != direct.position ||
        EncodeValue(d->value, false) != bytes) {
      return "routes into the serializer disagree";
    }
  }
  if (EncodeValue(direct.value, true) != bytes) return "routes out of the serializer disagree";

  // Whatever was decoded can be read again.
  const Decoding reread = DecodeValue(bytes.data(), bytes.size(), false);
  if (reread.value.index() != direct.value.index()) {
    return "re-encoded value reads back as another type";
  }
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

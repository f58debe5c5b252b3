// Encode and decode of five value trees with our codecs, side by side with
// msgpack-cxx on equivalent native trees and with a plain memcpy of our
// encoded bytes; prints our time over theirs per tree when the runs end.
#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "messaging/standard_codec.h"
#include "messaging/standard_method_codec.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;
using Bytes = std::vector<std::uint8_t>;
using SourceMap = std::map<std::string, std::string>;
using StartCall = std::tuple<std::string, SourceMap>;
using Reply = std::tuple<int, msgpack::type::nil_t>;

const flutter::StandardMethodCodec& Codec() {
  static const flutter::StandardMethodCodec& codec = flutter::StandardMethodCodec::SharedInstance();
  return codec;
}

// ---- the trees, in both forms ----

std::vector<SourceMap> NativeSources() {
  static const char* const kNames[] = {"Spotify.exe", "chrome.exe", "Discord.exe", "vlc.exe",
                                       "Teams.exe"};
  std::vector<SourceMap> sources;
  for (int i = 0; i < 200; ++i) {
    sources.push_back({{"id", std::to_string(4000 + i * 37)},
                       {"name", kNames[i % 5]},
                       {"subtitle", "Window title number " + std::to_string(i) + " - Some Artist"}});
  }
  return sources;
}

EncodableValue OurSources() {
  ValueList list;
  for (const SourceMap& source : NativeSources()) {
    ValueMap map;
    for (const auto& [key, value] : source) map.emplace(EncodableValue(key), EncodableValue(value));
    list.emplace_back(std::move(map));
  }
  return EncodableValue(std::move(list));
}

Bytes NativeBytes() {
  Bytes bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

std::vector<std::int32_t> NativeInts() {
  std::vector<std::int32_t> ints(100000);
  for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::int32_t>(i * 2654435761u);
  return ints;
}

std::vector<double> NativeDoubles() {
  std::vector<double> doubles(10000);
  for (std::size_t i = 0; i < doubles.size(); ++i) doubles[i] = 0.001 * static_cast<double>(i) - 3.5;
  return doubles;
}

EncodableValue OurDoubles() {
  ValueList list;
  for (double d : NativeDoubles()) list.emplace_back(d);
  return EncodableValue(std::move(list));
}

const SourceMap kStartArguments = {{"sourceId", "18244"},
                                   {"outputPath", "C:\\Users\\me\\Music\\recording-0001.m4a"}};

std::unique_ptr<flutter::MethodCall> OurCall() {
  ValueMap arguments;
  for (const auto& [key, value] : kStartArguments) {
    arguments.emplace(EncodableValue(key), EncodableValue(value));
  }
  return std::make_unique<flutter::MethodCall>(
      "startRecording", std::make_unique<EncodableValue>(std::move(arguments)));
}

// ---- ours: every value crosses a channel as a reply or a call ----

class KeepResult : public flutter::MethodResult {
 public:
  explicit KeepResult(const EncodableValue* expected = nullptr) : expected_(expected) {}
  void Success(const EncodableValue* result) override {
    received = result != nullptr;
    matched = expected_ == nullptr || (result != nullptr && *result == *expected_);
  }
  void Error(const std::string&, const std::string&, const EncodableValue*) override {}
  void NotImplemented() override {}
  bool received = false;
  bool matched = false;

 private:
  const EncodableValue* expected_;
};

std::unique_ptr<Bytes> OurEncode(const EncodableValue& value) {
  return Codec().EncodeSuccessReply(&value);
}

// The decoded value lives only during the result's call, as on a channel.
bool OurDecode(const Bytes& bytes, const EncodableValue* expected = nullptr) {
  KeepResult result(expected);
  return Codec().DecodeReply(bytes.data(), bytes.size(), &result) && result.matched;
}

// ---- msgpack-cxx ----

template <typename T>
msgpack::sbuffer PackNative(const T& value) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, value);
  return buffer;
}

template <typename T>
T UnpackNative(const char* data, std::size_t size) {
  msgpack::object_handle handle = msgpack::unpack(data, size);
  T out;
  handle.get().convert(out);
  return out;
}

// ---- registration ----

struct Tree {
  const char* name;
  std::function<void(benchmark::State&)> our_encode, our_decode, msgpack_encode, msgpack_decode;
  std::size_t encoded_size;
};

template <typename Native>
Tree ValueTree(const char* name, EncodableValue ours, Native native) {
  auto our_value = std::make_shared<EncodableValue>(std::move(ours));
  auto our_bytes = std::make_shared<Bytes>(*OurEncode(*our_value));
  auto native_value = std::make_shared<Native>(std::move(native));
  auto packed = std::make_shared<msgpack::sbuffer>(PackNative(*native_value));
  if (!OurDecode(*our_bytes, our_value.get())) std::abort();
  if (!(UnpackNative<Native>(packed->data(), packed->size()) == *native_value)) std::abort();
  Tree tree;
  tree.name = name;
  tree.encoded_size = our_bytes->size();
  tree.our_encode = [our_value](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(OurEncode(*our_value));
  };
  tree.our_decode = [our_bytes](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(OurDecode(*our_bytes));
  };
  tree.msgpack_encode = [native_value](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PackNative(*native_value));
  };
  tree.msgpack_decode = [packed](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(UnpackNative<Native>(packed->data(), packed->size()));
  };
  return tree;
}

Tree CallTree() {
  auto call = std::shared_ptr<flutter::MethodCall>(OurCall());
  auto bytes = std::make_shared<Bytes>(*Codec().EncodeCall(*call));
  auto native = std::make_shared<StartCall>("startRecording", kStartArguments);
  auto packed = std::make_shared<msgpack::sbuffer>(PackNative(*native));
  Tree tree;
  tree.name = "startRecording call";
  tree.encoded_size = bytes->size();
  tree.our_encode = [call](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Codec().EncodeCall(*call));
  };
  tree.our_decode = [bytes](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Codec().DecodeCall(bytes->data(), bytes->size()));
  };
  tree.msgpack_encode = [native](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PackNative(*native));
  };
  tree.msgpack_decode = [packed](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(UnpackNative<StartCall>(packed->data(), packed->size()));
  };
  return tree;
}

Tree ReplyTree() {
  auto bytes = std::make_shared<Bytes>(*Codec().EncodeSuccessReply(nullptr));
  auto packed = std::make_shared<msgpack::sbuffer>(PackNative(Reply(0, msgpack::type::nil_t())));
  Tree tree;
  tree.name = "startRecording reply";
  tree.encoded_size = bytes->size();
  tree.our_encode = [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Codec().EncodeSuccessReply(nullptr));
  };
  tree.our_decode = [bytes](benchmark::State& state) {
    for (auto _ : state) {
      KeepResult result;
      benchmark::DoNotOptimize(Codec().DecodeReply(bytes->data(), bytes->size(), &result));
      benchmark::DoNotOptimize(result.received);
    }
  };
  tree.msgpack_encode = [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PackNative(Reply(0, msgpack::type::nil_t())));
  };
  tree.msgpack_decode = [packed](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(UnpackNative<Reply>(packed->data(), packed->size()));
  };
  return tree;
}

void Memcpy(benchmark::State& state, std::size_t size) {
  const Bytes source(size, 0x5A);
  Bytes destination(size);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), size);
    benchmark::ClobberMemory();
  }
}

// Collects the real time of every run besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the output goes to logs as often as to a terminal.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) name = name.substr(0, name.rfind('_'));
      times[name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Tree> trees;
  trees.push_back(ValueTree("listAppAudioSources reply", OurSources(), NativeSources()));
  trees.push_back(ValueTree("1 MiB bytes", EncodableValue(NativeBytes()), NativeBytes()));
  trees.push_back(ValueTree("100000 int32", EncodableValue(NativeInts()), NativeInts()));
  trees.push_back(ValueTree("10000 float list", OurDoubles(), NativeDoubles()));
  trees.push_back(CallTree());
  trees.push_back(ReplyTree());

  for (const Tree& tree : trees) {
    const std::string t = tree.name;
    benchmark::RegisterBenchmark((t + "/encode/ours").c_str(), tree.our_encode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((t + "/encode/msgpack").c_str(), tree.msgpack_encode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((t + "/decode/ours").c_str(), tree.our_decode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((t + "/decode/msgpack").c_str(), tree.msgpack_decode)->Unit(benchmark::kMicrosecond);
    const std::size_t size = tree.encoded_size;
    benchmark::RegisterBenchmark((t + "/memcpy").c_str(), [size](benchmark::State& s) { Memcpy(s, size); })
        ->Unit(benchmark::kMicrosecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nOur CPU time over theirs (below 1: ours is faster; medians when repeated)\n");
  std::printf("%-28s %10s %10s %10s %10s %12s\n", "tree", "bytes", "enc/msgp", "dec/msgp",
              "enc/memcpy", "dec/memcpy");
  for (const Tree& tree : trees) {
    const std::string t = tree.name;
    auto time = [&](const std::string& suffix) {
      auto it = reporter.times.find(t + suffix);
      return it == reporter.times.end() ? 0.0 : it->second;
    };
    // "-" where a run was filtered out.
    auto ratio = [](double ours, double theirs) {
      char text[16] = "-";
      if (ours > 0 && theirs > 0) std::snprintf(text, sizeof text, "%.2f", ours / theirs);
      return std::string(text);
    };
    const double memcpy_time = time("/memcpy");
    std::printf("%-28s %10zu %10s %10s %10s %12s\n", tree.name, tree.encoded_size,
                ratio(time("/encode/ours"), time("/encode/msgpack")).c_str(),
                ratio(time("/decode/ours"), time("/decode/msgpack")).c_str(),
                ratio(time("/encode/ours"), memcpy_time).c_str(),
                ratio(time("/decode/ours"), memcpy_time).c_str());
  }
  return 0;
}

#include "rizazuvo/sources/preflight.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/sources/fake_system_probe.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueMap;

constexpr char kVersionReason[] =
    "Mic + app audio capture requires Windows 10 build 20348 or newer.";
constexpr char kSourceReason[] = "Pick a desktop app audio source before recording.";
constexpr char kProcessReason[] = "The selected desktop app is no longer available to capture.";
constexpr char kNoEncoderReason[] = "Windows does not report support for AAC recording.";
constexpr std::uint32_t kSource = 4242;

ValueMap SourceArguments(EncodableValue source_id) {
  return ValueMap{{EncodableValue("sourceId"), std::move(source_id)}};
}

// Every handle, activation object and array given back exactly once, and
// COM and Media Foundation left as found.
void ExpectCleanedUp(const FakeSystemProbe& probe) {
  EXPECT_EQ(probe.open_handles(), 0u);
  EXPECT_EQ(probe.stray_closes, 0);
  for (int count : probe.release_counts()) EXPECT_EQ(count, 1);
  EXPECT_EQ(probe.stray_releases, 0);
  EXPECT_EQ(probe.arrays_outstanding(), 0u);
  EXPECT_EQ(probe.stray_frees, 0);
  EXPECT_EQ(probe.unloaded_mf_calls, 0);
  const bool started = probe.mf_startup_calls == 1 && Succeeded(probe.mf_startup_result);
  EXPECT_EQ(probe.mf_shutdown_calls, started ? 1 : 0);
  const bool initialized = probe.co_initialize_calls == 1 && Succeeded(probe.co_initialize_result);
  EXPECT_EQ(probe.co_uninitialize_calls, initialized ? 1 : 0);
}

// A machine on which everything passes.
class PreflightTest : public testing::Test {
 protected:
  PreflightTest() : arguments(SourceArguments("4242")) { probe.processes[kSource] = {}; }

  ValueMap Run(const ValueMap* args) { return std::get<ValueMap>(RunPreflight(probe, args)); }
  ValueMap Run() { return Run(&arguments); }

  FakeSystemProbe probe;
  ValueMap arguments;
};

ValueMap NotReady(const std::string& reason) {
  return ValueMap{{EncodableValue("ready"), EncodableValue(false)},
                  {EncodableValue("reason"), EncodableValue(reason)}};
}

const ValueMap kReady{{EncodableValue("ready"), EncodableValue(true)}};

TEST_F(PreflightTest, ReadyAsksForExactlyWhatItNeeds) {
  EXPECT_EQ(Run(), kReady);
  ExpectCleanedUp(probe);
  EXPECT_EQ(probe.version_record_size, 276u);
  EXPECT_EQ(probe.opened_process_ids, std::vector<std::uint32_t>{kSource});
  EXPECT_EQ(probe.open_accesses, std::vector<std::uint32_t>{0x1000});
  EXPECT_EQ(probe.open_inherits, std::vector<bool>{false});
  EXPECT_EQ(probe.closes, 1);
  EXPECT_EQ(probe.coinit, 0u);
  EXPECT_EQ(probe.load_calls, 1);
  EXPECT_EQ(probe.mf_version, 0x00020070u);
  EXPECT_EQ(probe.mf_flags, 1u);
  EXPECT_EQ(probe.enum_category, kMftCategoryAudioEncoder);
  EXPECT_EQ(probe.enum_flags, 0x77u);
  EXPECT_FALSE(probe.enum_input_type_given);
  EXPECT_EQ(probe.enum_output_type, (MftRegisterTypeInfo{kMfMediaTypeAudio, kMfAudioFormatAac}));
  EXPECT_EQ(probe.release_counts(), std::vector<int>{1});
  EXPECT_EQ(probe.array_frees, 1);
}

TEST_F(PreflightTest, WindowsVersion) {
  struct Case {
    bool has_routine;
    std::int32_t status;
    std::uint32_t major;
    std::uint32_t build;
    bool passes;
  };
  const Case cases[] = {
      {true, 0, 10, 20348, true},
      {true, 0, 10, 26100, true},
      {true, 0, 10, 20347, false},
      {true, 0, 10, 19045, false},
      {true, 0, 11, 0, true},
      {true, 0, 9, 30000, false},
      {true, 0, 0xFFFFFFFF, 0, true},  // unsigned: a huge major is newer
      {true, static_cast<std::int32_t>(0xC0000001u), 10, 22631, false},
      {true, 1, 10, 22631, false},  // any non-zero status, even a positive one
      {false, 0, 10, 22631, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.has_routine << " " << c.status << " " << c.major << "." << c.build);
    probe.has_rtl_get_version = c.has_routine;
    probe.version_status = c.status;
    probe.major_version = c.major;
    probe.build_number = c.build;
    EXPECT_EQ(Run(), c.passes ? kReady : NotReady(kVersionReason));
  }
}

TEST_F(PreflightTest, VersionIsCheckedBeforeEverythingElse) {
  probe.build_number = 20347;
  probe.encoder_count = 0;
  EXPECT_EQ(Run(nullptr), NotReady(kVersionReason));
  EXPECT_TRUE(probe.opened_process_ids.empty());
  EXPECT_EQ(probe.co_initialize_calls, 0);
}

TEST_F(PreflightTest, SourceIdMustNameAProcess) {
  struct Case {
    const char* name;
    std::optional<ValueMap> args;  // nullopt: no map at all
    std::optional<std::uint32_t> opened;
  };
  const Case cases[] = {
      {"no arguments", std::nullopt, std::nullopt},
      {"no sourceId", ValueMap{{EncodableValue("outputPath"), EncodableValue("a.m4a")}},
       std::nullopt},
      {"number", SourceArguments(EncodableValue(std::int32_t{4242})), std::nullopt},
      {"64-bit number", SourceArguments(EncodableValue(std::int64_t{4242})), std::nullopt},
      {"empty", SourceArguments(""), std::nullopt},
      {"trailing letters", SourceArguments("4242x"), std::nullopt},
      {"trailing blank", SourceArguments("4242 "), std::nullopt},
      {"zero", SourceArguments("0"), std::nullopt},
      {"blank", SourceArguments(" "), std::nullopt},
      {"leading blank", SourceArguments(" 4242"), kSource},
      {"plus sign", SourceArguments("+4242"), kSource},
      {"minus sign", SourceArguments("-1"), 4294967295u},
      {"beyond 32 bits", SourceArguments("4294967296"), 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.opened_process_ids.clear();
    const ValueMap result = Run(c.args ? &*c.args : nullptr);
    if (c.opened) {
      EXPECT_EQ(probe.opened_process_ids, std::vector<std::uint32_t>{*c.opened});
    } else {
      EXPECT_EQ(result, NotReady(kSourceReason));
      EXPECT_TRUE(probe.opened_process_ids.empty());
    }
  }
  EXPECT_EQ(probe.open_handles(), 0u);
}

TEST_F(PreflightTest, SourceProcessMustStillRun) {
  struct Case {
    const char* name;
    std::optional<FakeProbeProcess> process;  // nullopt: never existed
  };
  const Case cases[] = {
      {"never existed", std::nullopt},
      {"cannot be opened", FakeProbeProcess{true, false, kStillActive}},
      {"exit code unreadable", FakeProbeProcess{false, true, kStillActive}},
      {"exited", FakeProbeProcess{false, false, 0}},
      {"exited with 1", FakeProbeProcess{false, false, 1}},
  };
  probe.encoder_count = 0;  // must not matter
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.processes.clear();
    if (c.process) probe.processes[kSource] = *c.process;
    EXPECT_EQ(Run(), NotReady(kProcessReason));
    EXPECT_EQ(probe.open_handles(), 0u);
    EXPECT_EQ(probe.stray_closes, 0);
    EXPECT_EQ(probe.co_initialize_calls, 0);
  }
}

TEST_F(PreflightTest, EncoderCheckStatusChain) {
  struct Case {
    const char* name;
    std::function<void(FakeSystemProbe&)> setup;
    std::string reason;  // empty: ready
    int startups;
    int enumerations;
  };
  const Case cases[] = {
      {"fresh apartment", [](FakeSystemProbe&) {}, "", 1, 1},
      {"apartment already multithreaded",
       [](FakeSystemProbe& p) { p.co_initialize_result = kSFalse; }, "", 1, 1},
      {"main thread's apartment",
       [](FakeSystemProbe& p) { p.co_initialize_result = kRpcEChangedMode; }, "", 1, 1},
      {"COM fails",
       [](FakeSystemProbe& p) {
         p.co_initialize_result = kEOutOfMemory;
         p.mf_startup_result = kENotImpl;
       },
       "Windows recorder preflight failed: 0x8007000E", 0, 0},
      {"Media Foundation fails",
       [](FakeSystemProbe& p) {
         p.mf_startup_result = kENotImpl;
         p.enum_result = kEFail;
       },
       "Windows recorder preflight failed: 0x80004001", 1, 0},
      {"Media Foundation fails in the main thread's apartment",
       [](FakeSystemProbe& p) {
         p.co_initialize_result = kRpcEChangedMode;
         p.mf_startup_result = kEUnexpected;
       },
       "Windows recorder preflight failed: 0x8000FFFF", 1, 0},
      // Windows N editions: the DLLs are missing, or present and refusing.
      {"Media Foundation missing",
       [](FakeSystemProbe& p) { p.load_result = HresultFromWin32(126); }, kNoEncoderReason, 0, 0},
      {"Media Foundation missing in the main thread's apartment",
       [](FakeSystemProbe& p) {
         p.co_initialize_result = kRpcEChangedMode;
         p.load_result = HresultFromWin32(126);
       },
       kNoEncoderReason, 0, 0},
      {"COM fails where Media Foundation is missing",
       [](FakeSystemProbe& p) {
         p.co_initialize_result = kEOutOfMemory;
         p.load_result = HresultFromWin32(126);
       },
       "Windows recorder preflight failed: 0x8007000E", 0, 0},
      {"enumeration fails", [](FakeSystemProbe& p) { p.enum_result = kEFail; },
       "Windows recorder preflight failed: 0x80004005", 1, 1},
      {"enumeration fails yet hands out objects",
       [](FakeSystemProbe& p) {
         p.enum_result = kEInvalidArg;
         p.encoder_count = 2;
         p.returns_array = true;
       },
       "Windows recorder preflight failed: 0x80070057", 1, 1},
      {"no encoder, empty array",
       [](FakeSystemProbe& p) {
         p.encoder_count = 0;
         p.returns_array = true;
       },
       kNoEncoderReason, 1, 1},
      {"no encoder, no array",
       [](FakeSystemProbe& p) {
         p.encoder_count = 0;
         p.returns_array = false;
       },
       kNoEncoderReason, 1, 1},
      {"no encoder in the main thread's apartment",
       [](FakeSystemProbe& p) {
         p.co_initialize_result = kRpcEChangedMode;
         p.encoder_count = 0;
       },
       kNoEncoderReason, 1, 1},
      {"several encoders, one null",
       [](FakeSystemProbe& p) {
         p.encoder_count = 3;
         p.null_entries = {1};
       },
       "", 1, 1},
      {"enumeration reports S_FALSE", [](FakeSystemProbe& p) { p.enum_result = kSFalse; }, "", 1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemProbe machine;
    machine.processes[kSource] = {};
    c.setup(machine);
    EXPECT_EQ(std::get<ValueMap>(RunPreflight(machine, &arguments)),
              c.reason.empty() ? kReady : NotReady(c.reason));
    EXPECT_EQ(machine.co_initialize_calls, 1);
    EXPECT_EQ(machine.mf_startup_calls, c.startups);
    EXPECT_EQ(machine.enum_calls, c.enumerations);
    ExpectCleanedUp(machine);
  }
}

TEST_F(PreflightTest, ObjectsFromAFailedEnumerationAreEachReleasedOnce) {
  probe.enum_result = kEFail;
  probe.encoder_count = 4;
  probe.null_entries = {0, 3};
  probe.returns_array = true;
  Run();
  EXPECT_EQ(probe.release_counts(), (std::vector<int>{1, 1}));
  EXPECT_EQ(probe.array_frees, 1);
  EXPECT_EQ(probe.mf_shutdown_calls, 1);
}

TEST(BuildPreflightResultTest, ReasonOnlyWhenNotEmpty) {
  EXPECT_EQ(BuildPreflightResult(true, ""), kReady);
  EXPECT_EQ(BuildPreflightResult(false, "Why."), NotReady("Why."));
  EXPECT_EQ(BuildPreflightResult(false, ""),
            (ValueMap{{EncodableValue("ready"), EncodableValue(false)}}));
}

}  // namespace

#include "rizazuvo/sources/preflight.h"

#include <cstdint>
#include <optional>
#include <string>

#include "rizazuvo/channel/arguments.h"
#include "rizazuvo/sources/system_probe.h"

namespace {

constexpr std::uint32_t kMinimumMajorVersion = 10;

bool IsLoopbackCaptureSupported(SystemProbe& probe) {
  if (!probe.FindRtlGetVersion()) return false;
  OsVersionRecord record{};
  record.size = kOsVersionRecordSize;
  if (probe.RtlGetVersion(&record) != 0) return false;
  return record.major_version > kMinimumMajorVersion ||
         (record.major_version == kMinimumMajorVersion &&
          record.build_number >= kMinimumLoopbackBuild);
}

std::optional<std::uint32_t> ReadSourceId(const flutter::ValueMap* arguments) {
  std::string text;
  if (!GetStringArgument(arguments, "sourceId", &text) || text.empty()) return std::nullopt;
  return ParseSourceId(text);
}

bool IsProcessRunning(SystemProbe& probe, std::uint32_t process_id) {
  const SystemProbe::ProcessHandle process =
      probe.OpenProcess(SystemProbe::kProcessQueryLimitedInformation, false, process_id);
  if (process == 0) return false;
  std::uint32_t exit_code = 0;
  const bool read = probe.GetExitCodeProcess(process, &exit_code);
  probe.CloseHandle(process);
  return read && exit_code == kStillActive;
}

struct EncoderCheck {
  Hresult status = kSOk;  // the first failing step's, else the enumeration's
  bool found = false;
};

EncoderCheck CheckAacEncoder(SystemProbe& probe) {
  EncoderCheck check;
  const Hresult initialized = probe.CoInitializeEx(kCoinitMultithreaded);
  // The main thread is already a single-threaded apartment; that will do.
  check.status = initialized == kRpcEChangedMode ? kSOk : initialized;
  // Without Media Foundation (Windows N editions) there is no encoder to
  // find; that is the answer, not a failure of the check.
  if (Succeeded(check.status) && Succeeded(probe.LoadMediaFoundation())) {
    check.status = probe.MFStartup(kMfVersion, kMfStartupLite);
    if (Succeeded(check.status)) {
      const MftRegisterTypeInfo output_type{kMfMediaTypeAudio, kMfAudioFormatAac};
      MfActivate** activates = nullptr;
      std::uint32_t count = 0;
      check.status = probe.MFTEnumEx(kMftCategoryAudioEncoder, kMftEnumFlags, nullptr, &output_type,
                                     &activates, &count);
      check.found = Succeeded(check.status) && count > 0;
      if (activates != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
          if (activates[i] != nullptr) probe.Release(activates[i]);
        }
        probe.CoTaskMemFree(activates);
      }
      probe.MFShutdown();
    }
  }
  if (Succeeded(initialized)) probe.CoUninitialize();
  return check;
}

}  // namespace

flutter::EncodableValue BuildPreflightResult(bool ready, const std::string& reason) {
  flutter::ValueMap result;
  result.emplace("ready", ready);
  if (!reason.empty()) result.emplace("reason", reason);
  return result;
}

flutter::EncodableValue RunPreflight(SystemProbe& probe, const flutter::ValueMap* arguments) {
  if (!IsLoopbackCaptureSupported(probe)) {
    return BuildPreflightResult(
        false, "Mic + app audio capture requires Windows 10 build 20348 or newer.");
  }
  const std::optional<std::uint32_t> source_id = ReadSourceId(arguments);
  if (!source_id) {
    return BuildPreflightResult(false, "Pick a desktop app audio source before recording.");
  }
  if (!IsProcessRunning(probe, *source_id)) {
    return BuildPreflightResult(false,
                                "The selected desktop app is no longer available to capture.");
  }
  const EncoderCheck encoder = CheckAacEncoder(probe);
  if (Failed(encoder.status)) {
    return BuildPreflightResult(
        false, "Windows recorder preflight failed: " + FormatHresult(encoder.status));
  }
  if (!encoder.found) {
    return BuildPreflightResult(false, "Windows does not report support for AAC recording.");
  }
  return BuildPreflightResult(true, "");
}

// The operating-system calls the recording preflight makes, one method per
// call and with that call's result, so the Windows implementation only
// forwards: the version routine of ntdll, the process still-running test,
// and the COM / Media Foundation steps of the AAC encoder enumeration.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "rizazuvo/capture/guid.h"

// MFT_REGISTER_TYPE_INFO.
struct MftRegisterTypeInfo {
  Guid major_type;
  Guid subtype;

  friend bool operator==(const MftRegisterTypeInfo&, const MftRegisterTypeInfo&) = default;
};

// An IMFActivate. Never defined: only pointers to it pass through.
struct MfActivate;

// The fields of RTL_OSVERSIONINFOW that the preflight reads.
struct OsVersionRecord {
  std::uint32_t size;  // dwOSVersionInfoSize, set by the caller
  std::uint32_t major_version;
  std::uint32_t minor_version;
  std::uint32_t build_number;
};

inline constexpr std::uint32_t kOsVersionRecordSize = 276;  // sizeof(RTL_OSVERSIONINFOW)
inline constexpr std::uint32_t kStillActive = 259;
inline constexpr std::uint32_t kCoinitMultithreaded = 0;
inline constexpr Hresult kRpcEChangedMode = static_cast<Hresult>(0x80010106u);
inline constexpr std::uint32_t kMfVersion = 0x00020070;
inline constexpr std::uint32_t kMfStartupLite = 1;
// SYNCMFT | ASYNCMFT | HARDWARE | LOCALMFT | TRANSCODE_ONLY | SORTANDFILTER;
// not FIELDOFUSE.
inline constexpr std::uint32_t kMftEnumFlags = 0x77;
inline constexpr Guid kMftCategoryAudioEncoder = {
    0x91C64BD0, 0xF91E, 0x4D8C, {0x92, 0x76, 0xDB, 0x24, 0x82, 0x79, 0xD9, 0x75}};

class SystemProbe {
 public:
  using ProcessHandle = std::uintptr_t;  // 0 is none
  using NtStatus = std::int32_t;

  static constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

  virtual ~SystemProbe() = default;

  // GetModuleHandleW("ntdll.dll") and GetProcAddress("RtlGetVersion"):
  // false when either is missing.
  virtual bool FindRtlGetVersion() = 0;
  // RtlGetVersion, only after FindRtlGetVersion succeeded. Fills the
  // record; 0 is success.
  virtual NtStatus RtlGetVersion(OsVersionRecord* record) = 0;

  // OpenProcess: 0 on failure.
  virtual ProcessHandle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                                    std::uint32_t process_id) = 0;
  // GetExitCodeProcess.
  virtual bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exit_code) = 0;
  // CloseHandle.
  virtual bool CloseHandle(ProcessHandle handle) = 0;

  // CoInitializeEx(nullptr, coinit) and CoUninitialize.
  virtual Hresult CoInitializeEx(std::uint32_t coinit) = 0;
  virtual void CoUninitialize() = 0;
  // Makes Media Foundation callable: S_OK, or the failure where Windows has
  // none (N and KN editions without the Media Feature Pack). The three
  // calls below come only after it succeeded.
  virtual Hresult LoadMediaFoundation() = 0;
  // MFStartup and MFShutdown.
  virtual Hresult MFStartup(std::uint32_t version, std::uint32_t flags) = 0;
  virtual Hresult MFShutdown() = 0;
  // MFTEnumEx. The array and each object in it belong to the caller.
  virtual Hresult MFTEnumEx(const Guid& category, std::uint32_t flags,
                            const MftRegisterTypeInfo* input_type,
                            const MftRegisterTypeInfo* output_type, MfActivate*** activates,
                            std::uint32_t* count) = 0;
  // IUnknown::Release of one activation object.
  virtual std::uint32_t Release(MfActivate* activate) = 0;
  // CoTaskMemFree.
  virtual void CoTaskMemFree(void* memory) = 0;
};

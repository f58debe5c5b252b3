#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>

#include <cstring>

#include "rizazuvo/output/media_foundation_win.h"
#include "rizazuvo/sources/system_probe.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

static_assert(kOsVersionRecordSize == sizeof(RTL_OSVERSIONINFOW));
static_assert(kStillActive == STILL_ACTIVE);
static_assert(kCoinitMultithreaded == COINIT_MULTITHREADED);
static_assert(kRpcEChangedMode == RPC_E_CHANGED_MODE);
static_assert(kMfVersion == MF_VERSION);
static_assert(kMfStartupLite == MFSTARTUP_LITE);
static_assert(kMftEnumFlags == (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT |
                                MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_LOCALMFT |
                                MFT_ENUM_FLAG_TRANSCODE_ONLY | MFT_ENUM_FLAG_SORTANDFILTER));
static_assert(SystemProbe::kProcessQueryLimitedInformation == PROCESS_QUERY_LIMITED_INFORMATION);
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(MftRegisterTypeInfo) == sizeof(MFT_REGISTER_TYPE_INFO));

using RtlGetVersionFunction = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

GUID ToGuid(const Guid& guid) {
  GUID result;
  std::memcpy(&result, &guid, sizeof result);
  return result;
}

MFT_REGISTER_TYPE_INFO ToTypeInfo(const MftRegisterTypeInfo& info) {
  return {ToGuid(info.major_type), ToGuid(info.subtype)};
}

class Win32SystemProbe final : public SystemProbe {
 public:
  bool FindRtlGetVersion() override {
    // ntdll is in every process; it is looked up, not loaded.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    rtl_get_version_ = ntdll == nullptr
                           ? nullptr
                           : reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void (*)()>(
                                 ::GetProcAddress(ntdll, "RtlGetVersion")));
    return rtl_get_version_ != nullptr;
  }

  NtStatus RtlGetVersion(OsVersionRecord* record) override {
    if (rtl_get_version_ == nullptr) return static_cast<NtStatus>(0xC0000002u);  // not implemented
    RTL_OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = record->size;
    const LONG status = rtl_get_version_(&info);
    record->major_version = info.dwMajorVersion;
    record->minor_version = info.dwMinorVersion;
    record->build_number = info.dwBuildNumber;
    return status;
  }

  ProcessHandle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                            std::uint32_t process_id) override {
    return reinterpret_cast<ProcessHandle>(
        ::OpenProcess(desired_access, inherit_handle ? TRUE : FALSE, process_id));
  }

  bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exit_code) override {
    DWORD code = 0;
    if (::GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &code) == FALSE) return false;
    *exit_code = code;
    return true;
  }

  bool CloseHandle(ProcessHandle handle) override {
    return ::CloseHandle(reinterpret_cast<HANDLE>(handle)) != FALSE;
  }

  Hresult CoInitializeEx(std::uint32_t coinit) override {
    return ::CoInitializeEx(nullptr, coinit);
  }
  void CoUninitialize() override { ::CoUninitialize(); }

  Hresult LoadMediaFoundation() override { return ::LoadMediaFoundation(&mf_); }

  // The Media Foundation calls come only after a successful load.
  Hresult MFStartup(std::uint32_t version, std::uint32_t flags) override {
    if (mf_ == nullptr) return kEUnexpected;
    return mf_->MFStartup(version, flags);
  }
  Hresult MFShutdown() override {
    if (mf_ == nullptr) return kEUnexpected;
    return mf_->MFShutdown();
  }

  Hresult MFTEnumEx(const Guid& category, std::uint32_t flags,
                    const MftRegisterTypeInfo* input_type, const MftRegisterTypeInfo* output_type,
                    MfActivate*** activates, std::uint32_t* count) override {
    MFT_REGISTER_TYPE_INFO input;
    MFT_REGISTER_TYPE_INFO output;
    if (input_type != nullptr) input = ToTypeInfo(*input_type);
    if (output_type != nullptr) output = ToTypeInfo(*output_type);
    IMFActivate** array = nullptr;
    UINT32 found = 0;
    if (mf_ == nullptr) {
      *activates = nullptr;
      *count = 0;
      return kEUnexpected;
    }
    const HRESULT hr =
        mf_->MFTEnumEx(ToGuid(category), flags, input_type != nullptr ? &input : nullptr,
                       output_type != nullptr ? &output : nullptr, &array, &found);
    // The caller owns whatever came back, also after a failure.
    *activates = reinterpret_cast<MfActivate**>(array);
    *count = found;
    return hr;
  }

  std::uint32_t Release(MfActivate* activate) override {
    return reinterpret_cast<IMFActivate*>(activate)->Release();
  }

  void CoTaskMemFree(void* memory) override { ::CoTaskMemFree(memory); }

 private:
  RtlGetVersionFunction rtl_get_version_ = nullptr;
  const MediaFoundationFunctions* mf_ = nullptr;
};

}  // namespace

std::unique_ptr<SystemProbe> CreateWin32SystemProbe() {
  return std::make_unique<Win32SystemProbe>();
}

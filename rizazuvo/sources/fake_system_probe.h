// A scripted system for the preflight: version, processes and the encoder
// enumeration with any step failing. It counts every call and tracks each
// handle, activation object and array it hands out, so tests can prove each
// is given back exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/status.h"
#include "rizazuvo/sources/fake_process_handles.h"
#include "rizazuvo/sources/system_probe.h"

struct FakeProbeProcess {
  bool open_fails = false;
  bool exit_code_fails = false;
  std::uint32_t exit_code = kStillActive;
};

class FakeSystemProbe : public SystemProbe, public FakeProcessHandles {
 public:
  FakeSystemProbe() : FakeProcessHandles(0x200) {}

  // Version.
  bool has_rtl_get_version = true;
  NtStatus version_status = 0;
  std::uint32_t major_version = 10;
  std::uint32_t minor_version = 0;
  std::uint32_t build_number = 22631;

  // Processes; ids not listed cannot be opened.
  std::map<std::uint32_t, FakeProbeProcess> processes;

  // Encoder enumeration.
  Hresult co_initialize_result = kSOk;
  Hresult load_result = kSOk;  // of Media Foundation
  Hresult mf_startup_result = kSOk;
  Hresult enum_result = kSOk;
  std::uint32_t encoder_count = 1;
  std::set<std::uint32_t> null_entries;  // indices handed out as null
  // Whether an array comes back; by default only when the enumeration succeeds.
  std::optional<bool> returns_array;

  // Counts and what was passed.
  int version_calls = 0;
  std::uint32_t version_record_size = 0;
  std::vector<std::uint32_t> opened_process_ids;
  int exit_code_calls = 0;
  int co_initialize_calls = 0;
  std::uint32_t coinit = 0xFFFFFFFF;
  int co_uninitialize_calls = 0;
  int load_calls = 0;
  int unloaded_mf_calls = 0;  // Media Foundation called without a successful load
  int mf_startup_calls = 0;
  std::uint32_t mf_version = 0;
  std::uint32_t mf_flags = 0;
  int mf_shutdown_calls = 0;
  int enum_calls = 0;
  std::optional<Guid> enum_category;
  std::uint32_t enum_flags = 0;
  bool enum_input_type_given = false;
  std::optional<MftRegisterTypeInfo> enum_output_type;
  int stray_releases = 0;
  int array_frees = 0;
  int stray_frees = 0;

  ~FakeSystemProbe() override {
    for (MfActivate** array : arrays_) delete[] array;
  }

  std::size_t objects_handed_out() const { return release_counts_.size(); }
  // Release counts of every non-null object handed out, in order.
  std::vector<int> release_counts() const {
    std::vector<int> counts;
    for (const auto& object : objects_) {
      counts.push_back(release_counts_.at(reinterpret_cast<const MfActivate*>(object.get())));
    }
    return counts;
  }
  std::size_t arrays_outstanding() const { return arrays_.size(); }

  bool FindRtlGetVersion() override { return has_rtl_get_version; }

  NtStatus RtlGetVersion(OsVersionRecord* record) override {
    ++version_calls;
    version_record_size = record->size;
    if (version_status == 0) {
      record->major_version = major_version;
      record->minor_version = minor_version;
      record->build_number = build_number;
    }
    return version_status;
  }

  ProcessHandle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                            std::uint32_t process_id) override {
    opened_process_ids.push_back(process_id);
    const auto process = processes.find(process_id);
    return OpenHandle(desired_access, inherit_handle, process_id,
                      process != processes.end() && !process->second.open_fails);
  }

  bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exit_code) override {
    ++exit_code_calls;
    const std::optional<std::uint32_t> process_id = ProcessOf(process);
    if (!process_id) return false;
    const FakeProbeProcess& p = processes.at(*process_id);
    if (p.exit_code_fails) return false;
    *exit_code = p.exit_code;
    return true;
  }

  bool CloseHandle(ProcessHandle handle) override { return CloseOpenHandle(handle); }

  Hresult CoInitializeEx(std::uint32_t coinit_flags) override {
    ++co_initialize_calls;
    coinit = coinit_flags;
    return co_initialize_result;
  }

  void CoUninitialize() override { ++co_uninitialize_calls; }

  Hresult LoadMediaFoundation() override {
    ++load_calls;
    return load_result;
  }

  Hresult MFStartup(std::uint32_t version, std::uint32_t flags) override {
    ++mf_startup_calls;
    CountUnloaded();
    mf_version = version;
    mf_flags = flags;
    return mf_startup_result;
  }

  Hresult MFShutdown() override {
    ++mf_shutdown_calls;
    CountUnloaded();
    return kSOk;
  }

  Hresult MFTEnumEx(const Guid& category, std::uint32_t flags,
                    const MftRegisterTypeInfo* input_type, const MftRegisterTypeInfo* output_type,
                    MfActivate*** activates, std::uint32_t* count) override {
    ++enum_calls;
    CountUnloaded();
    enum_category = category;
    enum_flags = flags;
    enum_input_type_given = input_type != nullptr;
    if (output_type != nullptr) enum_output_type = *output_type;
    if (returns_array.value_or(Succeeded(enum_result))) {
      auto** array = new MfActivate*[encoder_count == 0 ? 1 : encoder_count];
      for (std::uint32_t i = 0; i < encoder_count; ++i) {
        if (null_entries.contains(i)) {
          array[i] = nullptr;
          continue;
        }
        objects_.push_back(std::make_unique<Object>());
        auto* object = reinterpret_cast<MfActivate*>(objects_.back().get());
        release_counts_[object] = 0;
        array[i] = object;
      }
      arrays_.insert(array);
      *activates = array;
      *count = encoder_count;
    } else {
      *activates = nullptr;
      *count = 0;
    }
    return enum_result;
  }

  std::uint32_t Release(MfActivate* activate) override {
    const auto object = release_counts_.find(activate);
    if (object == release_counts_.end()) {
      ++stray_releases;
      return 0;
    }
    ++object->second;
    return 0;
  }

  void CoTaskMemFree(void* memory) override {
    if (memory == nullptr) return;
    const auto array = arrays_.find(static_cast<MfActivate**>(memory));
    if (array == arrays_.end()) {
      ++stray_frees;
      return;
    }
    delete[] * array;
    arrays_.erase(array);
    ++array_frees;
  }

 private:
  void CountUnloaded() {
    if (load_calls == 0 || Failed(load_result)) ++unloaded_mf_calls;
  }

  struct Object {
    char unused = 0;
  };

  std::vector<std::unique_ptr<Object>> objects_;
  std::map<const MfActivate*, int> release_counts_;
  std::set<MfActivate**> arrays_;
};

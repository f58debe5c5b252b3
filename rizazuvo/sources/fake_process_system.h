// Scripted processes and executables for the source listing: each process
// with its parent, creation time, session and image path, executables with
// or without a version resource, and any call able to fail. It counts what
// it was asked and tracks every handle, so tests can prove each is closed
// exactly once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "rizazuvo/sources/fake_process_handles.h"
#include "rizazuvo/sources/process_system.h"

struct FakeSystemProcess {
  std::uint32_t parent = 0;   // th32ParentProcessID
  std::uint64_t created = 0;  // FILETIME
  Utf16String image_path;
  std::uint32_t session_id = 1;  // services: 0
  std::uint32_t exit_code = ProcessSystem::kStillActive;
  bool in_snapshot = true;  // false: started after the snapshot
  bool open_fails = false;
  bool times_fail = false;
  bool exit_code_fails = false;
  bool query_fails = false;
  bool session_id_fails = false;
};

// An executable's version resource as VerQueryValueW reads it.
struct FakeVersionResource {
  bool read_fails = false;  // GetFileVersionInfoW
  // \VarFileInfo\Translation: language and code page pairs.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
  // Text values by sub-block, such as
  // \StringFileInfo\040904b0\FileDescription (matched in any ASCII case,
  // as Windows does).
  std::map<Utf16String, Utf16String> texts;
};

class FakeProcessSystem : public ProcessSystem, public FakeProcessHandles {
 public:
  using Handle = ProcessSystem::Handle;

  FakeProcessSystem() : FakeProcessHandles(0x300) {}

  std::map<std::uint32_t, FakeSystemProcess> processes;  // unknown ids cannot be opened
  // By executable path; others have no version resource.
  std::map<Utf16String, FakeVersionResource> versions;
  std::uint64_t now = 1'000'000'000;  // GetSystemTimeAsFileTime
  bool snapshot_fails = false;
  // Process32First/Next fail after this many entries.
  std::optional<std::size_t> snapshot_fails_after;

  // What the listing asked for.
  int snapshots = 0;
  int snapshot_closes = 0;
  int stray_snapshot_uses = 0;
  std::map<std::uint32_t, int> opens;  // per process id, successful or not
  std::map<std::uint32_t, int> session_id_queries;
  std::vector<std::uint32_t> query_flags;
  std::vector<std::uint32_t> query_buffer_sizes;
  std::map<Utf16String, int> version_size_queries;  // by path
  std::map<Utf16String, int> version_reads;
  std::vector<Utf16String> version_queries;  // sub-blocks, in order
  int stray_version_blocks = 0;              // a query on a block it did not fill

  std::size_t open_snapshots() const { return snapshots_.size(); }

  Handle CreateProcessSnapshot() override {
    ++snapshots;
    if (snapshot_fails) return 0;
    const Handle handle = next_snapshot_++;
    std::vector<ProcessEntry> entries;
    for (const auto& [process_id, process] : processes) {
      if (process.in_snapshot) entries.push_back({process_id, process.parent});
    }
    snapshots_[handle] = Snapshot{std::move(entries), 0};
    return handle;
  }

  bool Process32First(Handle snapshot, ProcessEntry* entry) override {
    const auto found = snapshots_.find(snapshot);
    if (found == snapshots_.end()) {
      ++stray_snapshot_uses;
      return false;
    }
    found->second.next = 0;
    return Next(found->second, entry);
  }

  bool Process32Next(Handle snapshot, ProcessEntry* entry) override {
    const auto found = snapshots_.find(snapshot);
    if (found == snapshots_.end()) {
      ++stray_snapshot_uses;
      return false;
    }
    return Next(found->second, entry);
  }

  Handle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                     std::uint32_t process_id) override {
    ++opens[process_id];
    const auto process = processes.find(process_id);
    return OpenHandle(desired_access, inherit_handle, process_id,
                      process != processes.end() && !process->second.open_fails);
  }

  bool GetProcessCreationTime(Handle process, std::uint64_t* creation_time) override {
    const FakeSystemProcess* p = Opened(process);
    if (p == nullptr || p->times_fail) return false;
    *creation_time = p->created;
    return true;
  }

  bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) override {
    const FakeSystemProcess* p = Opened(process);
    if (p == nullptr || p->exit_code_fails) return false;
    *exit_code = p->exit_code;
    return true;
  }

  bool QueryFullProcessImageName(Handle process, std::uint32_t flags, Utf16Char* buffer,
                                 std::uint32_t* size) override {
    query_flags.push_back(flags);
    query_buffer_sizes.push_back(*size);
    const FakeSystemProcess* p = Opened(process);
    if (p == nullptr || p->query_fails || p->image_path.size() + 1 > *size) return false;
    std::copy(p->image_path.begin(), p->image_path.end(), buffer);
    buffer[p->image_path.size()] = 0;
    *size = static_cast<std::uint32_t>(p->image_path.size());
    return true;
  }

  bool CloseHandle(Handle handle) override {
    if (snapshots_.erase(handle) != 0) {
      ++snapshot_closes;
      return true;
    }
    return CloseOpenHandle(handle);
  }

  bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) override {
    ++session_id_queries[process_id];
    const auto process = processes.find(process_id);
    if (process == processes.end() || process->second.session_id_fails) return false;
    *session_id = process->second.session_id;
    return true;
  }

  std::uint64_t GetSystemTimeAsFileTime() override { return now; }

  // The block a resource fills: a marker and the resource's path, so a
  // query finds its resource again.
  std::uint32_t GetFileVersionInfoSize(const Utf16Char* path) override {
    ++version_size_queries[path];
    return versions.contains(path) ? kBlockSize : 0;
  }

  bool GetFileVersionInfo(const Utf16Char* path, std::uint32_t size, void* data) override {
    ++version_reads[path];
    const auto resource = versions.find(path);
    if (resource == versions.end() || resource->second.read_fails || size < kBlockSize) {
      return false;
    }
    blocks_.push_back(resource->first);
    const std::uint32_t block = kMarker + static_cast<std::uint32_t>(blocks_.size() - 1);
    std::memcpy(data, &block, sizeof block);
    return true;
  }

  bool VerQueryValue(const void* data, const Utf16Char* sub_block, const void** value,
                     std::uint32_t* length) override {
    version_queries.push_back(sub_block);
    std::uint32_t block = 0;
    std::memcpy(&block, data, sizeof block);
    if (block < kMarker || block - kMarker >= blocks_.size()) {
      ++stray_version_blocks;
      return false;
    }
    const FakeVersionResource& resource = versions.at(blocks_[block - kMarker]);
    const Utf16String wanted = Folded(sub_block);
    if (wanted == Folded(TranslationBlock())) {
      if (resource.translations.empty()) return false;
      translation_words_.clear();
      for (const auto& [language, code_page] : resource.translations) {
        translation_words_.push_back(language);
        translation_words_.push_back(code_page);
      }
      *value = translation_words_.data();
      *length = static_cast<std::uint32_t>(translation_words_.size() * 2);
      return true;
    }
    for (const auto& [name, text] : resource.texts) {
      if (Folded(name) != wanted) continue;
      // As Windows does: the length counts the terminating NUL.
      *value = text.c_str();
      *length = static_cast<std::uint32_t>(text.size() + 1);
      return true;
    }
    return false;
  }

  static Utf16String TranslationBlock() { return Text("\\VarFileInfo\\Translation"); }
  static Utf16String DescriptionBlock(const char* language_and_code_page) {
    return Text("\\StringFileInfo\\") + Text(language_and_code_page) + Text("\\FileDescription");
  }

 private:
  static constexpr std::uint32_t kBlockSize = 64;
  static constexpr std::uint32_t kMarker = 0x56530000;

  struct Snapshot {
    std::vector<ProcessEntry> entries;
    std::size_t next = 0;
  };

  static Utf16String Text(const char* ascii) {
    return Utf16String(ascii, ascii + std::strlen(ascii));
  }
  static Utf16String Folded(Utf16String text) {
    for (Utf16Char& unit : text) {
      if (unit >= 'A' && unit <= 'Z') unit = static_cast<Utf16Char>(unit + ('a' - 'A'));
    }
    return text;
  }

  bool Next(Snapshot& snapshot, ProcessEntry* entry) {
    if (snapshot.next >= snapshot.entries.size()) return false;
    if (snapshot_fails_after && snapshot.next >= *snapshot_fails_after) return false;
    *entry = snapshot.entries[snapshot.next++];
    return true;
  }

  const FakeSystemProcess* Opened(Handle process) const {
    const std::optional<std::uint32_t> process_id = ProcessOf(process);
    if (!process_id) return nullptr;
    const auto found = processes.find(*process_id);
    return found == processes.end() ? nullptr : &found->second;
  }

  std::map<Handle, Snapshot> snapshots_;
  Handle next_snapshot_ = 0x40000000;  // apart from the process handles
  std::vector<Utf16String> blocks_;
  std::vector<std::uint16_t> translation_words_;
};

// For tests: the real file system of the host in a folder of the test's
// own, behind a wrapper that can report little free space, make writes
// fail after a number of bytes, make flushes slow or fail, counts the
// flushes to the disk and logs, in order, the calls that decide what
// survives a power cut. Each open file serialises its calls, as a Windows
// handle opened without FILE_FLAG_OVERLAPPED does: a write waits for a
// flush in progress.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/journal/journal_file.h"

class FakeJournalFileSystem : public JournalFileSystem {
 public:
  FakeJournalFileSystem() : real_(CreateJournalFileSystem()) {}

  // Reported by FreeSpace from now on.
  std::atomic<std::uint64_t> free_bytes{std::numeric_limits<std::uint64_t>::max()};
  // Bytes that writes may still put in files made from now on; a write past
  // them fails as on a full disk, having written what fitted.
  std::atomic<std::uint64_t> write_budget{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<int> flushes{0};
  std::atomic<Hresult> create_result{kSOk};
  // How long each flush of an open file takes, holding the file's lock.
  std::atomic<int> flush_delay_ms{0};
  // What FlushFile answers (after flushing for real when it succeeds).
  std::atomic<Hresult> flush_file_result{kSOk};
  // Reads fail from this many reads on (counted over every file), as when
  // the drive drops out.
  std::atomic<int> fail_reads_from{-1};
  std::atomic<int> reads{0};
  // What a Move that replaces a file answers instead of moving, when set:
  // a target held open without delete sharing, or read-only.
  std::atomic<Hresult> replace_result{kSOk};

  // "flush <name>" (FlushFile), "delete <name>" (MarkForDeletion), "move
  // <from> <to>", by file name, in the order they happened.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return calls_;
  }
  // The position of the first call that is `call`, or -1.
  int IndexOf(const std::string& call) {
    const std::vector<std::string> calls = Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == call) return static_cast<int>(i);
    }
    return -1;
  }

  Hresult CreateShared(const Utf16String& path, std::unique_ptr<JournalFile>* file) override {
    if (Failed(create_result.load())) return create_result.load();
    return Wrap(real_->CreateShared(path, file), file, path);
  }
  Hresult OpenUnshared(const Utf16String& path, std::unique_ptr<JournalFile>* file) override {
    return Wrap(real_->OpenUnshared(path, file), file, path);
  }
  Hresult FlushFile(const Utf16String& path) override {
    Hresult hr = flush_file_result.load();
    if (Succeeded(hr)) hr = real_->FlushFile(path);
    Log("flush " + Name(path));
    return hr;
  }
  Hresult ListFiles(const Utf16String& folder, std::vector<Utf16String>* names) override {
    return real_->ListFiles(folder, names);
  }
  Hresult CreateFolder(const Utf16String& folder) override { return real_->CreateFolder(folder); }
  bool FolderExists(const Utf16String& folder) override { return real_->FolderExists(folder); }
  Hresult FreeSpace(const Utf16String& folder, std::uint64_t* bytes) override {
    const Hresult hr = real_->FreeSpace(folder, bytes);
    if (Succeeded(hr)) *bytes = std::min(*bytes, free_bytes.load());
    return hr;
  }
  Hresult Identify(const Utf16String& path, FileIdentity* identity) override {
    return real_->Identify(path, identity);
  }
  Hresult Move(const Utf16String& from, const Utf16String& to, bool replace) override {
    if (replace && Failed(replace_result.load())) return replace_result.load();
    const Hresult hr = real_->Move(from, to, replace);
    if (Succeeded(hr)) Log("move " + Name(from) + " " + Name(to));
    return hr;
  }
  Hresult Remove(const Utf16String& path) override { return real_->Remove(path); }

 private:
  class File : public JournalFile {
   public:
    File(std::unique_ptr<JournalFile> real, FakeJournalFileSystem& owner, std::string name)
        : real_(std::move(real)), owner_(owner), name_(std::move(name)) {}
    Hresult WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
      std::lock_guard<std::mutex> lock(mutex_);
      std::uint64_t budget = owner_.write_budget.load();
      if (size > budget) {
        if (budget > 0) real_->WriteAt(offset, data, static_cast<std::size_t>(budget));
        owner_.write_budget.store(0);
        return kDiskFull;
      }
      if (budget != std::numeric_limits<std::uint64_t>::max()) {
        owner_.write_budget.store(budget - size);
      }
      return real_->WriteAt(offset, data, size);
    }
    Hresult ReadAt(std::uint64_t offset, void* data, std::size_t size, std::size_t* read) override {
      std::lock_guard<std::mutex> lock(mutex_);
      const int call = owner_.reads++;
      if (owner_.fail_reads_from.load() >= 0 && call >= owner_.fail_reads_from.load()) {
        *read = 0;
        return HresultFromWin32(1167);  // ERROR_DEVICE_NOT_CONNECTED
      }
      return real_->ReadAt(offset, data, size, read);
    }
    Hresult Size(std::uint64_t* size) override {
      std::lock_guard<std::mutex> lock(mutex_);
      return real_->Size(size);
    }
    Hresult Flush() override {
      std::lock_guard<std::mutex> lock(mutex_);
      ++owner_.flushes;
      if (const int delay = owner_.flush_delay_ms.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      return real_->Flush();
    }
    Hresult MarkForDeletion() override {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_.Log("delete " + name_);
      return real_->MarkForDeletion();
    }

   private:
    std::mutex mutex_;
    std::unique_ptr<JournalFile> real_;
    FakeJournalFileSystem& owner_;
    const std::string name_;
  };

  Hresult Wrap(Hresult hr, std::unique_ptr<JournalFile>* file, const Utf16String& path) {
    if (Succeeded(hr) && *file) *file = std::make_unique<File>(std::move(*file), *this, Name(path));
    return hr;
  }

  static std::string Name(const Utf16String& path) {
#if defined(_WIN32)
    return std::filesystem::path(path).filename().string();
#else
    return std::filesystem::path(ToUtf8(path.c_str())).filename().string();
#endif
  }

  void Log(std::string call) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex calls_mutex_;
  std::vector<std::string> calls_;

  std::unique_ptr<JournalFileSystem> real_;
};

// A fresh, empty folder for one test, removed afterwards. Named after the
// test and the process, so tests running side by side never share one.
class TestFolder {
 public:
  TestFolder() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "fr_journal_";
    if (test != nullptr) name += std::string(test->test_suite_name()) + "_" + test->name();
    for (char& c : name) {
      if (c == '/' || c == '\\') c = '_';
    }
    path_ = std::filesystem::path(::testing::TempDir()) /
            (name + "_" + std::to_string(static_cast<unsigned long long>(ProcessTag())));
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside, in the form the journal's interfaces take.
  Utf16String Path(const std::string& relative = {}) const {
    const std::filesystem::path full = relative.empty() ? path_ : path_ / relative;
#if defined(_WIN32)
    return full.wstring();
#else
    return ToUtf16(full.string());
#endif
  }

 private:
  static std::uint64_t ProcessTag();
  std::filesystem::path path_;
};

// The whole file, read while others may hold it open. A live journal's
// writer shares it for reading only and may delete it, so a reader on
// Windows must share writing and deletion.
#if defined(_WIN32)
#include <windows.h>
inline std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  std::uint8_t buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  CloseHandle(file);
  return bytes;
}
#else
inline std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

#if defined(_WIN32)
#include <process.h>
inline std::uint64_t TestFolder::ProcessTag() { return static_cast<std::uint64_t>(_getpid()); }
#else
#include <unistd.h>
inline std::uint64_t TestFolder::ProcessTag() { return static_cast<std::uint64_t>(getpid()); }
#endif

// The journal's file calls on Windows. A live journal is open for writing
// and shared for reading only; recovery opens a journal with no sharing at
// all, so it fails while the journal is written and two recoveries never
// hold the same one. Deletion goes through the open handle (its disposition),
// since nobody else may open the file to delete it.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/scoped_win.h"
#include "rizazuvo/journal/journal_file.h"

namespace {

Hresult LastError() {
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return kFileExists;
  return error == 0 ? kEFail : HresultFromWin32(error);
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

constexpr std::size_t kMaxIo = 1u << 30;

class WinJournalFile final : public JournalFile {
 public:
  explicit WinJournalFile(ScopedHandle file) : file_(std::move(file)) {}

  Hresult WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const DWORD part = static_cast<DWORD>(std::min(size, kMaxIo));
      OVERLAPPED position = At(offset);
      DWORD written = 0;
      if (!WriteFile(file_.get(), bytes, part, &written, &position)) return LastError();
      if (written == 0) return kDiskFull;
      bytes += written;
      size -= written;
      offset += written;
    }
    return kSOk;
  }

  Hresult ReadAt(std::uint64_t offset, void* data, std::size_t size, std::size_t* read) override {
    auto* bytes = static_cast<std::uint8_t*>(data);
    *read = 0;
    while (size > 0) {
      const DWORD part = static_cast<DWORD>(std::min(size, kMaxIo));
      OVERLAPPED position = At(offset);
      DWORD got = 0;
      if (!ReadFile(file_.get(), bytes, part, &got, &position)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return LastError();
      }
      if (got == 0) break;
      bytes += got;
      size -= got;
      offset += got;
      *read += got;
    }
    return kSOk;
  }

  Hresult Size(std::uint64_t* size) override {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file_.get(), &length)) return LastError();
    *size = static_cast<std::uint64_t>(length.QuadPart);
    return kSOk;
  }

  Hresult Flush() override { return FlushFileBuffers(file_.get()) ? kSOk : LastError(); }

  Hresult MarkForDeletion() override {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file_.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition)
               ? kSOk
               : LastError();
  }

 private:
  ScopedHandle file_;
};

Hresult Open(const Utf16String& path, DWORD access, DWORD share, DWORD disposition,
             std::unique_ptr<JournalFile>* file) {
  file->reset();
  ScopedHandle handle(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return LastError();
  *file = std::make_unique<WinJournalFile>(std::move(handle));
  return kSOk;
}

bool IsFolder(const Utf16String& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class WinJournalFileSystem final : public JournalFileSystem {
 public:
  Hresult CreateShared(const Utf16String& path, std::unique_ptr<JournalFile>* file) override {
    return Open(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW, file);
  }
  Hresult OpenUnshared(const Utf16String& path, std::unique_ptr<JournalFile>* file) override {
    const Hresult hr = Open(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, file);
    if (hr != HresultFromWin32(ERROR_ACCESS_DENIED)) return hr;
    return Open(path, GENERIC_READ | DELETE, 0, OPEN_EXISTING, file);  // read-only: still readable
  }

  Hresult FlushFile(const Utf16String& path) override {
    // FlushFileBuffers needs a handle with write access; it flushes what the
    // cache holds of the file, whichever handle wrote it.
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return LastError();
    return FlushFileBuffers(file.get()) ? kSOk : LastError();
  }

  Hresult ListFiles(const Utf16String& folder, std::vector<Utf16String>* names) override {
    names->clear();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(JoinPath(folder, L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      return GetLastError() == ERROR_FILE_NOT_FOUND ? kSOk : LastError();
    }
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        names->emplace_back(found.cFileName);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return kSOk;
  }

  Hresult CreateFolder(const Utf16String& folder) override {
    if (IsFolder(folder)) return kSOk;
    // Each missing parent in turn, from the root down.
    for (std::size_t i = 1; i <= folder.size(); ++i) {
      if (i < folder.size() && !IsPathSeparator(folder[i])) continue;
      const Utf16String part = folder.substr(0, i);
      if (part.empty() || part.back() == L':' || IsFolder(part)) continue;
      if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return LastError();
      }
    }
    return IsFolder(folder) ? kSOk : kPathNotFound;
  }

  bool FolderExists(const Utf16String& folder) override { return IsFolder(folder); }

  Hresult FreeSpace(const Utf16String& folder, std::uint64_t* bytes) override {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return LastError();
    *bytes = available.QuadPart;
    return kSOk;
  }

  Hresult Identify(const Utf16String& path, FileIdentity* identity) override {
    // Attributes only: no sharing conflict with the writer that holds it.
    ScopedHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return LastError();
    // The 128-bit id where the volume gives it (ReFS ids do not fit in 64
    // bits); the 64-bit file index elsewhere.
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) {
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      static_assert(sizeof id.FileId.Identifier == 16);
      std::memcpy(&low, id.FileId.Identifier, 8);
      std::memcpy(&high, id.FileId.Identifier + 8, 8);
      *identity = {id.VolumeSerialNumber, low, high};
      if (IsKnownIdentity(*identity)) return kSOk;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return LastError();
    *identity = {info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
    return IsKnownIdentity(*identity) ? kSOk : kEFail;
  }

  Hresult Move(const Utf16String& from, const Utf16String& to, bool replace) override {
    // Written through: the rename itself is on the disk when this returns.
    // A rename within a volume copies nothing, so this flushes none of the
    // file's data: the caller flushes the file first (FlushFile).
    // Windows refuses to rename over a read-only file; Wine 8 does not, so
    // the rule is kept here: a file the user marked read-only is not replaced.
    if (replace) {
      const DWORD attributes = GetFileAttributesW(to.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return HresultFromWin32(ERROR_ACCESS_DENIED);
      }
    }
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(from.c_str(), to.c_str(), flags) ? kSOk : LastError();
  }

  Hresult Remove(const Utf16String& path) override {
    return DeleteFileW(path.c_str()) ? kSOk : LastError();
  }
};

}  // namespace

std::unique_ptr<JournalFileSystem> CreateJournalFileSystem() {
  return std::make_unique<WinJournalFileSystem>();
}

Hresult UserJournalFolder(Utf16String* folder) {
  PWSTR local = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
  if (SUCCEEDED(hr) && local != nullptr) {
    *folder = JoinPath(JoinPath(local, L"Fernhollow Rizazuvo"), L"Recording journals");
  }
  CoTaskMemFree(local);
  if (FAILED(hr)) return hr;
  return folder->empty() ? kEFail : kSOk;
}

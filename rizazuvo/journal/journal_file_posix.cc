// The journal's file calls on a POSIX system, for the host build and its
// tests. Windows' share modes are stood in for by flock(): the journal's
// writer and recovery both take the file's exclusive lock without waiting,
// so recovery never opens a journal that is being written, and two
// recoveries never open the same one. Others may still read it, as on
// Windows. A killed process's locks go with it, as its handles do there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "rizazuvo/journal/journal_file.h"

namespace {

Hresult FromErrno(int error) {
  switch (error) {
    case 0:
      return kEFail;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
      return kPathNotFound;
    case EEXIST:
      return kFileExists;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case EWOULDBLOCK:
      return kSharingViolation;
    case EACCES:
    case EPERM:
      return HresultFromWin32(5);  // ERROR_ACCESS_DENIED
    case ENAMETOOLONG:
      return HresultFromWin32(206);  // ERROR_FILENAME_EXCED_RANGE
    default:
      return kEFail;
  }
}

std::string Native(const Utf16String& path) { return ToUtf8(path.c_str()); }

class PosixJournalFile final : public JournalFile {
 public:
  PosixJournalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixJournalFile() override {
    // Unlinked while still locked, so nobody opens it in between.
    if (delete_on_close_) ::unlink(path_.c_str());
    ::close(fd_);
  }

  Hresult WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const ssize_t written = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
      if (written < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (written == 0) return kDiskFull;
      bytes += written;
      size -= static_cast<std::size_t>(written);
      offset += static_cast<std::uint64_t>(written);
    }
    return kSOk;
  }

  Hresult ReadAt(std::uint64_t offset, void* data, std::size_t size, std::size_t* read) override {
    auto* bytes = static_cast<std::uint8_t*>(data);
    *read = 0;
    while (size > 0) {
      const ssize_t got = ::pread(fd_, bytes, size, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (got == 0) break;
      bytes += got;
      size -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
      *read += static_cast<std::size_t>(got);
    }
    return kSOk;
  }

  Hresult Size(std::uint64_t* size) override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return FromErrno(errno);
    *size = static_cast<std::uint64_t>(info.st_size);
    return kSOk;
  }

  Hresult Flush() override { return ::fdatasync(fd_) == 0 ? kSOk : FromErrno(errno); }

  Hresult MarkForDeletion() override {
    delete_on_close_ = true;
    return kSOk;
  }

  void Rename(std::string path) { path_ = std::move(path); }

 private:
  const int fd_;
  std::string path_;
  bool delete_on_close_ = false;
};

// Opens with `flags` and takes the exclusive lock without waiting.
Hresult OpenLocked(const Utf16String& path, int flags, std::unique_ptr<JournalFile>* file) {
  file->reset();
  const std::string native = Native(path);
  if (native.empty()) return kEInvalidArg;
  const int fd = ::open(native.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return FromErrno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    // A file this call made is not left behind.
    if ((flags & O_EXCL) != 0) ::unlink(native.c_str());
    ::close(fd);
    return FromErrno(error);
  }
  // The lock may have come from one who then deleted the file: only the
  // file still at this name counts (Windows refuses to open a file whose
  // deletion is pending).
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::stat(native.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::close(fd);
    return kFileNotFound;
  }
  *file = std::make_unique<PosixJournalFile>(fd, native);
  return kSOk;
}

class PosixJournalFileSystem final : public JournalFileSystem {
 public:
  Hresult CreateShared(const Utf16String& path, std::unique_ptr<JournalFile>* file) override {
    // Made and locked under a name nobody looks for, then given its own
    // name, so that no recovery can open it before it is locked (Windows
    // does both in one call).
    const Utf16String creating = path + ToUtf16(".creating");
    Hresult hr = OpenLocked(creating, O_RDWR | O_CREAT | O_EXCL, file);
    if (Failed(hr)) return hr;
    const std::string native = Native(path);
    const std::string made = Native(creating);
    hr = ::link(made.c_str(), native.c_str()) == 0 ? kSOk : FromErrno(errno);
    ::unlink(made.c_str());
    if (Failed(hr)) {
      file->reset();
      return hr;
    }
    static_cast<PosixJournalFile&>(**file).Rename(native);
    return kSOk;
  }
  Hresult OpenUnshared(const Utf16String& path, std::unique_ptr<JournalFile>* file) override {
    const Hresult hr = OpenLocked(path, O_RDWR, file);
    if (hr != HresultFromWin32(5)) return hr;
    return OpenLocked(path, O_RDONLY, file);  // read-only: still readable
  }

  Hresult FlushFile(const Utf16String& path) override {
    const int fd = ::open(Native(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    const Hresult hr = ::fsync(fd) == 0 ? kSOk : FromErrno(errno);
    ::close(fd);
    return hr;
  }

  Hresult ListFiles(const Utf16String& folder, std::vector<Utf16String>* names) override {
    names->clear();
    DIR* dir = ::opendir(Native(folder).c_str());
    if (dir == nullptr) return FromErrno(errno);
    const std::string prefix = Native(folder) + "/";
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat info {};
      if (::stat((prefix + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      Utf16String wide = ToUtf16(name);
      if (!wide.empty()) names->push_back(std::move(wide));
    }
    ::closedir(dir);
    return kSOk;
  }

  Hresult CreateFolder(const Utf16String& folder) override {
    std::error_code error;
    std::filesystem::create_directories(Native(folder), error);
    if (error) return FromErrno(error.value());
    return kSOk;
  }

  bool FolderExists(const Utf16String& folder) override {
    struct stat info {};
    return ::stat(Native(folder).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  Hresult FreeSpace(const Utf16String& folder, std::uint64_t* bytes) override {
    struct statvfs info {};
    if (::statvfs(Native(folder).c_str(), &info) != 0) return FromErrno(errno);
    *bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return kSOk;
  }

  Hresult Identify(const Utf16String& path, FileIdentity* identity) override {
    struct stat info {};
    if (::stat(Native(path).c_str(), &info) != 0) return FromErrno(errno);
    *identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), 0};
    return IsKnownIdentity(*identity) ? kSOk : kEFail;
  }

  Hresult Move(const Utf16String& from, const Utf16String& to, bool replace) override {
    const std::string source = Native(from);
    const std::string target = Native(to);
    if (replace) return ::rename(source.c_str(), target.c_str()) == 0 ? kSOk : FromErrno(errno);
    // A hard link never replaces what is there.
    if (::link(source.c_str(), target.c_str()) != 0) return FromErrno(errno);
    ::unlink(source.c_str());
    return kSOk;
  }

  Hresult Remove(const Utf16String& path) override {
    return ::unlink(Native(path).c_str()) == 0 ? kSOk : FromErrno(errno);
  }
};

}  // namespace

std::unique_ptr<JournalFileSystem> CreateJournalFileSystem() {
  return std::make_unique<PosixJournalFileSystem>();
}

Hresult UserJournalFolder(Utf16String* folder) {
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    return kPathNotFound;
  }
  *folder = ToUtf16(base + "/fernhollow-rizazuvo/journals");
  return folder->empty() ? kEInvalidArg : kSOk;
}

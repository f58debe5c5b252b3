// The file calls the journal needs, behind a small interface so that its
// format, writer and recovery rules stay portable. The real implementations
// are journal_file_posix.cc (host tests on the real file system) and
// journal_file_win.cc; tests wrap them to fail or measure on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "base/utf.h"

// HRESULT_FROM_WIN32 of the errors the journal tells apart.
inline constexpr Hresult kFileNotFound = HresultFromWin32(2);      // ERROR_FILE_NOT_FOUND
inline constexpr Hresult kPathNotFound = HresultFromWin32(3);      // ERROR_PATH_NOT_FOUND
inline constexpr Hresult kSharingViolation = HresultFromWin32(32);  // ERROR_SHARING_VIOLATION
inline constexpr Hresult kDiskFull = HresultFromWin32(112);         // ERROR_DISK_FULL
inline constexpr Hresult kFileExists = HresultFromWin32(80);        // ERROR_FILE_EXISTS

// Which file a name stood for: the volume's serial number and the file's
// id on it, 128 bits where the volume gives them (`index_high` is 0 where
// only 64 are known). A file replaced under the same name has another
// identity; one overwritten in place keeps it, and file systems may give a
// deleted file's id to a new one, so an identity is a guard, never proof.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t index_high = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An id of 0 or of all ones stands for no id at all (a file system that
// has none to give): such a file is never taken for another.
constexpr bool IsKnownIdentity(const FileIdentity& identity) {
  constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
  if (identity.index == 0 && identity.index_high == 0) return false;
  if (identity.index == kAllOnes && (identity.index_high == 0 || identity.index_high == kAllOnes)) {
    return false;
  }
  return true;
}

// One open file. Positional reads and writes only, so that one thread may
// append while another rewrites the header.
class JournalFile {
 public:
  // Closes the file; one marked for deletion goes now.
  virtual ~JournalFile() = default;
  // All `size` bytes at `offset`, or a failure.
  virtual Hresult WriteAt(std::uint64_t offset, const void* data, std::size_t size) = 0;
  // Up to `size` bytes; fewer only at the end of the file.
  virtual Hresult ReadAt(std::uint64_t offset, void* data, std::size_t size, std::size_t* read) = 0;
  virtual Hresult Size(std::uint64_t* size) = 0;
  // What was written reaches the disk (FlushFileBuffers).
  virtual Hresult Flush() = 0;
  // The file is deleted when it is closed.
  virtual Hresult MarkForDeletion() = 0;
};

class JournalFileSystem {
 public:
  virtual ~JournalFileSystem() = default;

  // A new file (fails with kFileExists if the name is taken), open for
  // writing. While it is open, others may read it but not write, delete or
  // open it unshared.
  virtual Hresult CreateShared(const Utf16String& path, std::unique_ptr<JournalFile>* file) = 0;
  // An existing file, open for reading, writing and deletion with nobody
  // else (for reading and deletion only, when it may not be written):
  // kSharingViolation while anyone (this process included) holds it.
  virtual Hresult OpenUnshared(const Utf16String& path, std::unique_ptr<JournalFile>* file) = 0;
  // What the system holds of an existing file, whoever wrote it, reaches the
  // disk (opened for writing, FlushFileBuffers). Fails when the file cannot
  // be opened for writing: held without write sharing, or read-only.
  virtual Hresult FlushFile(const Utf16String& path) = 0;
  // The names (not paths) of the plain files in `folder`.
  virtual Hresult ListFiles(const Utf16String& folder, std::vector<Utf16String>* names) = 0;
  // With every missing parent.
  virtual Hresult CreateFolder(const Utf16String& folder) = 0;
  virtual bool FolderExists(const Utf16String& folder) = 0;
  // Bytes free for this user on the volume of `folder`.
  virtual Hresult FreeSpace(const Utf16String& folder, std::uint64_t* bytes) = 0;
  // kFileNotFound when nothing is at `path`; a failure too when the file
  // system gives no usable id (see IsKnownIdentity).
  virtual Hresult Identify(const Utf16String& path, FileIdentity* identity) = 0;
  // Renames within a volume. Without `replace`, fails with kFileExists when
  // `to` is taken, and never overwrites it.
  virtual Hresult Move(const Utf16String& from, const Utf16String& to, bool replace) = 0;
  virtual Hresult Remove(const Utf16String& path) = 0;
};

// The real file system of the build's platform.
std::unique_ptr<JournalFileSystem> CreateJournalFileSystem();
// This user's journal folder: under the local application data folder on
// Windows, under $XDG_DATA_HOME (or ~/.local/share) elsewhere.
Hresult UserJournalFolder(Utf16String* folder);

#if defined(_WIN32)
inline constexpr Utf16Char kPathSeparator = L'\\';
constexpr bool IsPathSeparator(Utf16Char c) { return c == L'\\' || c == L'/'; }
#else
inline constexpr Utf16Char kPathSeparator = u'/';
constexpr bool IsPathSeparator(Utf16Char c) { return c == u'/'; }
#endif

// `folder` and `name` joined by one separator.
Utf16String JoinPath(const Utf16String& folder, const Utf16String& name);

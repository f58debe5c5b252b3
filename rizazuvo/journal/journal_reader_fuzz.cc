// Any bytes as a journal left behind: the reader never reads outside the
// file, never believes a size field over the file's real length, and
// whatever it accepts names a path the writer could have written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rizazuvo/journal/journal_format.h"

namespace {

class MemoryFile : public JournalFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Hresult WriteAt(std::uint64_t, const void*, std::size_t) override { return kEFail; }
  Hresult ReadAt(std::uint64_t offset, void* data, std::size_t size, std::size_t* read) override {
    *read = 0;
    if (offset >= size_) return kSOk;
    *read = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
    std::memcpy(data, data_ + offset, *read);
    return kSOk;
  }
  Hresult Size(std::uint64_t* size) override {
    *size = size_;
    return kSOk;
  }
  Hresult Flush() override { return kSOk; }
  Hresult MarkForDeletion() override { return kSOk; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "journal reader: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file(data, size);
  JournalContents contents;
  if (Failed(ReadJournal(file, &contents))) return 0;
  Check(contents.data_offset <= size, "data beyond the file");
  Check(contents.frames <= (size - contents.data_offset) / kJournalBytesPerFrame,
        "more frames than the file holds");
  Check(!contents.target.path.empty() && contents.target.path.size() <= kJournalMaxPathUnits,
        "path out of bounds");
  // What was accepted, written again, reads back the same.
  const std::vector<std::uint8_t> header = BuildJournalHeader(contents.target);
  Check(!header.empty(), "accepted a path the writer refuses");
  const std::optional<JournalContents> again = ParseJournalHeader(header, header.size());
  Check(again && again->target.path == contents.target.path &&
            again->target.identity == contents.target.identity,
        "round trip differs");
  // The samples read as recovery reads them: in chunks, up to the end.
  std::vector<std::uint8_t> chunk(4800 * kJournalBytesPerFrame);
  for (std::uint64_t frame = 0; frame < contents.frames; frame += 4800) {
    std::size_t read = 0;
    file.ReadAt(contents.data_offset + frame * kJournalBytesPerFrame, chunk.data(), chunk.size(), &read);
    Check(read > 0, "a counted frame could not be read");
  }
  return 0;
}

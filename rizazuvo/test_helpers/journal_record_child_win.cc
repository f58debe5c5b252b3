// A recording for the journal's Windows tests, which end it with
// TerminateProcess. It records until it is ended (at most a minute) into
// <target>, with its journal in <folder>\journals, and logs every chunk the
// mixer hands on to <folder>\reference.bin ([frames][samples] per chunk,
// readable while it is written), so the test knows what was recorded.
//
// Usage: journal_record_child <mode> <folder> <target> [process id]
//   test: the real microphone, a loopback stream of an app that plays
//         nothing and a writer that keeps the raw samples (Wine has neither
//         process loopback nor an AAC encoder);
//   real: the real platform throughout, recording the process's audio.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>

#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/output/recorder_journals.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using std::chrono::milliseconds;

class ReferenceLog : public ChunkTap {
 public:
  explicit ReferenceLog(const std::wstring& path)
      : file_(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ReferenceLog() override { CloseHandle(file_); }
  void TakeChunk(const std::int16_t* samples, std::size_t frames, std::uint64_t) override {
    const auto count = static_cast<std::uint32_t>(frames);
    DWORD written = 0;
    WriteFile(file_, &count, sizeof count, &written, nullptr);
    WriteFile(file_, samples, count * 4, &written, nullptr);
  }

 private:
  HANDLE file_;
};

class QuietLoopback : public CaptureStream {
 public:
  Hresult Start() override { return kSOk; }
  Hresult Stop() override { return kSOk; }
  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    *frames = 0;
    return kSOk;
  }
  Hresult GetBuffer(const std::uint8_t**, std::uint32_t*, std::uint32_t*, std::uint64_t*,
                    std::uint64_t*) override {
    return static_cast<Hresult>(0x08890001u);  // AUDCLNT_S_BUFFER_EMPTY
  }
  Hresult ReleaseBuffer(std::uint32_t) override { return kSOk; }
};

// Keeps the raw samples in the file it made at the target.
class RawWriter : public MediaWriter {
 public:
  explicit RawWriter(const Utf16String& path)
      : file_(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~RawWriter() override { CloseHandle(file_); }
  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t,
                      std::uint64_t) override {
    DWORD written = 0;
    return WriteFile(file_, samples, static_cast<DWORD>(frames * 4), &written, nullptr) ? kSOk
                                                                                        : kEFail;
  }
  Hresult Finalize() override { return kSOk; }

 private:
  HANDLE file_;
};

// The real COM and microphone; the test's loopback and writer.
class TestPlatform : public CapturePlatform {
 public:
  Hresult InitializeCom() override { return real_->InitializeCom(); }
  void UninitializeCom() override { real_->UninitializeCom(); }
  Hresult StartMediaFoundation() override { return kSOk; }
  void ShutdownMediaFoundation() override {}
  std::unique_ptr<PlatformRegistration> RegisterAudioThread() override {
    return real_->RegisterAudioThread();
  }
  Hresult WatchDefaultMicrophone(WaitableEvent& changed,
                                 std::unique_ptr<PlatformRegistration>* watch) override {
    return real_->WatchDefaultMicrophone(changed, watch);
  }
  Hresult OpenMicrophone(const AudioClientSettings& client, WaitableEvent& ready,
                         std::unique_ptr<CaptureStream>* stream) override {
    return real_->OpenMicrophone(client, ready, stream);
  }
  Hresult ActivateProcessLoopback(std::uint32_t, const AudioClientSettings&, milliseconds,
                                  WaitableEvent&, std::unique_ptr<CaptureStream>* stream) override {
    *stream = std::make_unique<QuietLoopback>();
    return kSOk;
  }
  Hresult OpenProcessWatch(std::uint32_t process_id,
                           std::unique_ptr<WatchedProcess>* process) override {
    return real_->OpenProcessWatch(process_id, process);
  }
  Hresult CreateMediaWriter(const Utf16String& path, const MediaWriterFormat&,
                            std::unique_ptr<MediaWriter>* writer) override {
    *writer = std::make_unique<RawWriter>(path);
    return kSOk;
  }

 private:
  std::unique_ptr<CapturePlatform> real_ = CreateWin32CapturePlatform();
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const std::wstring mode = argv[1];
  const std::wstring folder = argv[2];
  const std::wstring target = argv[3];
  const auto process_id = argc > 4 ? static_cast<std::uint32_t>(std::wcstoul(argv[4], nullptr, 10))
                                   : GetCurrentProcessId();
  std::unique_ptr<CapturePlatform> platform;
  if (mode == L"real") {
    platform = CreateWin32CapturePlatform();
  } else {
    platform = std::make_unique<TestPlatform>();
  }
  std::unique_ptr<JournalFileSystem> files = CreateJournalFileSystem();
  RecorderJournals journals(*platform, {files.get(), JoinPath(folder, L"journals"), {}});
  ReferenceLog reference(JoinPath(folder, L"reference.bin"));
  CaptureSession session(*platform, {}, &journals);
  session.set_chunk_tap(&reference);
  const Hresult started = session.Start(process_id, target);
  if (Failed(started)) return static_cast<int>(started);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

// The run-time loader of Media Foundation against Wine's real DLLs, and
// against names that do not load, as on Windows N editions.
#include "rizazuvo/output/media_foundation_win.h"

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "base/utf.h"
#include "rizazuvo/channel/arguments.h"

namespace {

std::wstring ModulePathOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const wchar_t*>(address), &module)) {
    return L"";
  }
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring result(path, length);
  for (wchar_t& c : result) c = static_cast<wchar_t>(towlower(c));
  return result;
}

bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(MediaFoundationLoaderTest, LoadsTheSystemDllsOnceForEveryThread) {
  std::vector<const MediaFoundationFunctions*> seen(8, nullptr);
  std::vector<Hresult> results(seen.size(), kEFail);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = LoadMediaFoundation(&seen[i]); });
    }
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(results[i], kSOk);
    EXPECT_EQ(seen[i], seen[0]);
  }
  const MediaFoundationFunctions* mf = seen[0];
  ASSERT_NE(mf, nullptr);
  EXPECT_TRUE(EndsWith(ModulePathOf(reinterpret_cast<const void*>(mf->MFStartup)),
                       L"\\system32\\mfplat.dll"));
  EXPECT_TRUE(EndsWith(ModulePathOf(reinterpret_cast<const void*>(mf->MFCreateSinkWriterFromURL)),
                       L"\\system32\\mfreadwrite.dll"));

  // Every function answers as Media Foundation does.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_EQ(mf->MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(mf->MFCreateMediaType(&type), S_OK);
  EXPECT_NE(type, nullptr);
  ComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(mf->MFCreateMemoryBuffer(64, &buffer), S_OK);
  DWORD capacity = 0;
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->GetMaxLength(&capacity), S_OK);
  EXPECT_GE(capacity, 64u);
  ComPtr<IMFSample> sample;
  EXPECT_EQ(mf->MFCreateSample(&sample), S_OK);
  EXPECT_NE(sample, nullptr);
  ComPtr<IMFAttributes> attributes;
  EXPECT_EQ(mf->MFCreateAttributes(&attributes, 1), S_OK);
  EXPECT_NE(attributes, nullptr);
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  const MFT_REGISTER_TYPE_INFO aac{MFMediaType_Audio, MFAudioFormat_AAC};
  EXPECT_TRUE(SUCCEEDED(mf->MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &aac,
                                      &activates, &count)));
  for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
  CoTaskMemFree(activates);
  // An empty path is refused by the sink writer itself, not by the loader.
  ComPtr<IMFSinkWriter> writer;
  EXPECT_TRUE(FAILED(mf->MFCreateSinkWriterFromURL(L"", nullptr, nullptr, &writer)));
  type.Reset();
  buffer.Reset();
  sample.Reset();
  EXPECT_EQ(mf->MFShutdown(), S_OK);
  if (SUCCEEDED(com)) CoUninitialize();

  const MediaFoundationFunctions* again = nullptr;
  EXPECT_EQ(LoadMediaFoundation(&again), kSOk);
  EXPECT_EQ(again, mf);
}

TEST(MediaFoundationLoaderTest, FailsWithTheLoadersErrorAndHandsOutNothing) {
  struct Case {
    const wchar_t* platform;
    const wchar_t* read_write;
    Hresult expected;
  };
  const Case cases[] = {
      // ERROR_MOD_NOT_FOUND, as on an N edition.
      {L"fr_missing_mfplat.dll", L"mfreadwrite.dll", static_cast<Hresult>(0x8007007Eu)},
      {L"mfplat.dll", L"fr_missing_mfreadwrite.dll", static_cast<Hresult>(0x8007007Eu)},
      // A DLL without the exports: ERROR_PROC_NOT_FOUND.
      {L"kernel32.dll", L"mfreadwrite.dll", static_cast<Hresult>(0x8007007Fu)},
      {L"mfplat.dll", L"kernel32.dll", static_cast<Hresult>(0x8007007Fu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ToUtf8(c.platform)) + " " + ToUtf8(c.read_write));
    MediaFoundationFunctions functions;
    functions.MFStartup = reinterpret_cast<decltype(functions.MFStartup)>(1);
    EXPECT_EQ(FormatHresult(LoadMediaFoundationFrom(c.platform, c.read_write, &functions)),
              FormatHresult(c.expected));
    EXPECT_EQ(functions.MFStartup, nullptr);
    EXPECT_EQ(functions.MFCreateSinkWriterFromURL, nullptr);
  }
}

}  // namespace

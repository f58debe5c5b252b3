// Never run: an executable that imports Media Foundation at load time, as
// the application must not. The bundle check is shown to refuse it.
#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

int wmain() {
  if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_LITE))) return 1;
  IMFSinkWriter* writer = nullptr;
  const HRESULT hr = MFCreateSinkWriterFromURL(L"probe.m4a", nullptr, nullptr, &writer);
  if (writer != nullptr) writer->Release();
  MFShutdown();
  return SUCCEEDED(hr) ? 0 : 1;
}

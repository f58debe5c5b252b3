// Tests only: COM in the multithreaded apartment for the calling thread, as
// the recorder's worker has it, for as long as the object lives.
#pragma once

#include <objbase.h>

namespace test_support {

class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace test_support

#include "rizazuvo/capture/audio_interface_activator_win.h"

#include <gtest/gtest.h>

namespace {

// An operation that reports a finished activation with `result` and no object.
class FinishedOperation : public IActivateAudioInterfaceAsyncOperation {
 public:
  explicit FinishedOperation(HRESULT result) : result_(result) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceAsyncOperation)) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** activated) override {
    *result = result_;
    *activated = nullptr;
    return S_OK;
  }
  ULONG refs = 1;

 private:
  HRESULT result_;
};

class ActivatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AudioInterfaceActivator::live_count(), 0); }
};

TEST_F(ActivatorTest, AnswersItsInterfacesAndNoOther) {
  auto* activator = new AudioInterfaceActivator();
  EXPECT_EQ(activator->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);

  IUnknown* identity = nullptr;
  ASSERT_EQ(activator->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity)),
            S_OK);
  for (const IID& iid : {__uuidof(IActivateAudioInterfaceCompletionHandler), __uuidof(IAgileObject),
                         __uuidof(IMarshal)}) {
    IUnknown* answer = nullptr;
    ASSERT_EQ(activator->QueryInterface(iid, reinterpret_cast<void**>(&answer)), S_OK);
    ASSERT_NE(answer, nullptr);
    // Each answer leads back to the same object.
    IUnknown* back = nullptr;
    ASSERT_EQ(answer->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    answer->Release();
  }
  // The marshaler is the free-threaded one: it marshals by pointer within
  // the process, whatever the apartment.
  IMarshal* marshal = nullptr;
  ASSERT_EQ(activator->QueryInterface(__uuidof(IMarshal), reinterpret_cast<void**>(&marshal)),
            S_OK);
  CLSID marshaler_class = {};
  EXPECT_EQ(marshal->GetUnmarshalClass(__uuidof(IUnknown), identity, MSHCTX_INPROC, nullptr,
                                       MSHLFLAGS_NORMAL, &marshaler_class),
            S_OK);
  marshal->Release();

  for (const IID& iid : {__uuidof(IActivateAudioInterfaceAsyncOperation), __uuidof(IAudioClient),
                         __uuidof(IClassFactory)}) {
    void* answer = reinterpret_cast<void*>(1);
    EXPECT_EQ(activator->QueryInterface(iid, &answer), E_NOINTERFACE);
    EXPECT_EQ(answer, nullptr);
  }
  // Every reference handed out above was given back: ours and `identity`.
  EXPECT_EQ(activator->AddRef(), 3u);
  EXPECT_EQ(activator->Release(), 2u);
  EXPECT_EQ(identity->Release(), 1u);
  EXPECT_EQ(activator->Release(), 0u);
  EXPECT_EQ(AudioInterfaceActivator::live_count(), 0);
}

// The system may complete after the worker gave up and let go: the
// activator lives on the system's reference until the completion is done.
TEST_F(ActivatorTest, CompletionAfterTheWorkerLetGoFindsTheObjectAlive) {
  auto* activator = new AudioInterfaceActivator();
  activator->AddRef();                  // the system's reference
  EXPECT_EQ(activator->Release(), 1u);  // the worker's, after its time-out
  EXPECT_EQ(AudioInterfaceActivator::live_count(), 1);
  FinishedOperation operation(static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(activator->ActivateCompleted(&operation), S_OK);
  EXPECT_EQ(operation.refs, 1u);  // what it took, it gave back
  EXPECT_EQ(activator->Release(), 0u);
  EXPECT_EQ(AudioInterfaceActivator::live_count(), 0);
}

}  // namespace

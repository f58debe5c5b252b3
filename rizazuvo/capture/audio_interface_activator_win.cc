#include "rizazuvo/capture/audio_interface_activator_win.h"

#include <propidl.h>

#include <new>
#include <utility>

namespace {

static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == sizeof(ProcessLoopbackParams));
static_assert(kActivationTypeProcessLoopback == AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK);
static_assert(kLoopbackModeIncludeTargetProcessTree ==
              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
static_assert(kVariantTypeBlob == VT_BLOB);

std::atomic<int> g_live_activators{0};

class WinAudioClient final : public AudioClientReference {
 public:
  explicit WinAudioClient(ComPtr<IAudioClient> client) : client_(std::move(client)) {}
  std::unique_ptr<AudioClientReference> AddReference() const override {
    return std::make_unique<WinAudioClient>(client_);
  }
  const ComPtr<IAudioClient>& client() const { return client_; }

 private:
  ComPtr<IAudioClient> client_;
};

class WinActivatedObject final : public ActivatedObject {
 public:
  explicit WinActivatedObject(ComPtr<IUnknown> object) : object_(std::move(object)) {}
  Hresult QueryAudioClient(std::unique_ptr<AudioClientReference>* client) override {
    ComPtr<IAudioClient> audio_client;
    const HRESULT hr = object_.As(&audio_client);
    if (SUCCEEDED(hr) && audio_client) {
      *client = std::make_unique<WinAudioClient>(std::move(audio_client));
    }
    return hr;
  }

 private:
  ComPtr<IUnknown> object_;
};

class WinActivationOperation final : public ActivationOperation {
 public:
  explicit WinActivationOperation(ComPtr<IActivateAudioInterfaceAsyncOperation> operation)
      : operation_(std::move(operation)) {}
  Hresult GetActivateResult(Hresult* activate_result,
                            std::unique_ptr<ActivatedObject>* activated) override {
    HRESULT result = E_UNEXPECTED;
    ComPtr<IUnknown> object;
    const HRESULT hr = operation_->GetActivateResult(&result, &object);
    *activate_result = result;
    if (object) *activated = std::make_unique<WinActivatedObject>(std::move(object));
    return hr;
  }

 private:
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation_;
};

class WinActivationStarter final : public ActivationStarter {
 public:
  explicit WinActivationStarter(IActivateAudioInterfaceCompletionHandler* handler)
      : handler_(handler) {}

  Hresult BeginActivation(const Utf16Char* device_path, const ProcessLoopbackParams& params,
                          std::unique_ptr<ActivationOperation>* operation) override {
    AUDIOCLIENT_ACTIVATION_PARAMS activation = {};
    activation.ActivationType = static_cast<AUDIOCLIENT_ACTIVATION_TYPE>(params.activation_type);
    activation.ProcessLoopbackParams.TargetProcessId = params.target_process_id;
    activation.ProcessLoopbackParams.ProcessLoopbackMode =
        static_cast<PROCESS_LOOPBACK_MODE>(params.loopback_mode);
    // The blob points at the parameters; the call copies what it needs.
    PROPVARIANT variant;
    PropVariantInit(&variant);
    variant.vt = kVariantTypeBlob;
    variant.blob.cbSize = sizeof activation;
    variant.blob.pBlobData = reinterpret_cast<BYTE*>(&activation);
    ComPtr<IActivateAudioInterfaceAsyncOperation> started;
    const HRESULT hr = ::ActivateAudioInterfaceAsync(device_path, __uuidof(IAudioClient), &variant,
                                                     handler_, &started);
    if (FAILED(hr)) return hr;
    *operation = std::make_unique<WinActivationOperation>(std::move(started));
    return hr;
  }

 private:
  IActivateAudioInterfaceCompletionHandler* handler_;
};

}  // namespace

AudioInterfaceActivator::AudioInterfaceActivator() {
  ++g_live_activators;
  // Aggregated with this object as the outer one: the marshaler lets the
  // handler be called directly from any apartment.
  ::CoCreateFreeThreadedMarshaler(static_cast<IActivateAudioInterfaceCompletionHandler*>(this),
                                  &free_threaded_marshaler_);
}

AudioInterfaceActivator::~AudioInterfaceActivator() { --g_live_activators; }

int AudioInterfaceActivator::live_count() { return g_live_activators.load(); }

HRESULT STDMETHODCALLTYPE AudioInterfaceActivator::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
    *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
  } else if (iid == __uuidof(IAgileObject)) {
    *object = static_cast<IAgileObject*>(this);
  } else if (iid == __uuidof(IMarshal) && free_threaded_marshaler_) {
    return free_threaded_marshaler_->QueryInterface(iid, object);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE AudioInterfaceActivator::AddRef() { return ++ref_count_; }

ULONG STDMETHODCALLTYPE AudioInterfaceActivator::Release() {
  const ULONG count = --ref_count_;
  if (count == 0) {
    // The inner marshaler goes first; it never holds a reference on us.
    free_threaded_marshaler_.Reset();
    delete this;
  }
  return count;
}

HRESULT STDMETHODCALLTYPE
AudioInterfaceActivator::ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) {
  try {
    WinActivationOperation wrapped{ComPtr<IActivateAudioInterfaceAsyncOperation>(operation)};
    completion_.Complete(wrapped);
  } catch (...) {
    // Nothing may be thrown into the system's thread; the waiting side
    // still learns that the activation is over.
    completion_.CompleteWithFailure(E_OUTOFMEMORY);
  }
  return S_OK;
}

Hresult AudioInterfaceActivator::ActivateAndWait(std::uint32_t process_id,
                                                 std::chrono::milliseconds wait,
                                                 ComPtr<IAudioClient>* client) {
  client->Reset();
  WinActivationStarter starter(this);
  std::unique_ptr<AudioClientReference> reference;
  const Hresult hr = completion_.ActivateAndWait(starter, process_id, wait, &reference);
  if (SUCCEEDED(hr)) *client = static_cast<WinAudioClient&>(*reference).client();
  return hr;
}

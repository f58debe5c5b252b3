// The AAC file writer: a Media Foundation sink writer with one audio
// stream, fed 16-bit PCM chunks as samples.
#include "rizazuvo/output/media_writer_win.h"

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstring>
#include <limits>
#include <optional>

#include "base/scoped_win.h"
#include "rizazuvo/output/media_foundation_win.h"
#include "rizazuvo/output/output_container.h"

namespace {

GUID ToGuid(const Guid& guid) {
  static_assert(sizeof(Guid) == sizeof(GUID));
  GUID result;
  std::memcpy(&result, &guid, sizeof result);
  return result;
}

const GUID& AttributeKey(MediaAttribute key) {
  switch (key) {
    case MediaAttribute::kMajorType:
      return MF_MT_MAJOR_TYPE;
    case MediaAttribute::kSubtype:
      return MF_MT_SUBTYPE;
    case MediaAttribute::kAudioBitsPerSample:
      return MF_MT_AUDIO_BITS_PER_SAMPLE;
    case MediaAttribute::kAudioSamplesPerSecond:
      return MF_MT_AUDIO_SAMPLES_PER_SECOND;
    case MediaAttribute::kAudioNumChannels:
      return MF_MT_AUDIO_NUM_CHANNELS;
    case MediaAttribute::kAverageBitrate:
      return MF_MT_AVG_BITRATE;
    case MediaAttribute::kAudioAvgBytesPerSecond:
      return MF_MT_AUDIO_AVG_BYTES_PER_SECOND;
    case MediaAttribute::kAudioBlockAlignment:
      return MF_MT_AUDIO_BLOCK_ALIGNMENT;
    case MediaAttribute::kAllSamplesIndependent:
      return MF_MT_ALL_SAMPLES_INDEPENDENT;
  }
  return GUID_NULL;
}

}  // namespace

HRESULT CreateSinkWriterAttributes(const Utf16String& path, ComPtr<IMFAttributes>* attributes) {
  attributes->Reset();
  const std::optional<Guid> container = OutputContainerType(path);
  if (!container) return S_OK;
  const MediaFoundationFunctions* mf = nullptr;
  HRESULT hr = LoadMediaFoundation(&mf);
  if (FAILED(hr)) return hr;
  ComPtr<IMFAttributes> made;
  hr = mf->MFCreateAttributes(&made, 1);
  if (FAILED(hr)) return hr;
  hr = made->SetGUID(ToGuid(kMfTranscodeContainerType), ToGuid(*container));
  if (FAILED(hr)) return hr;
  *attributes = std::move(made);
  return hr;
}

HRESULT CreateMediaTypeFrom(std::span<const MediaTypeAttribute> attributes,
                            ComPtr<IMFMediaType>* type) {
  const MediaFoundationFunctions* mf = nullptr;
  HRESULT hr = LoadMediaFoundation(&mf);
  if (FAILED(hr)) return hr;
  hr = mf->MFCreateMediaType(type->ReleaseAndGetAddressOf());
  for (const MediaTypeAttribute& attribute : attributes) {
    if (FAILED(hr)) break;
    hr = attribute.is_guid()
             ? (*type)->SetGUID(AttributeKey(attribute.key), ToGuid(attribute.guid_value))
             : (*type)->SetUINT32(AttributeKey(attribute.key), attribute.uint32_value);
  }
  return hr;
}

namespace {

class SinkMediaWriter final : public MediaWriter {
 public:
  SinkMediaWriter(ComPtr<IMFSinkWriter> writer, DWORD stream_index)
      : writer_(std::move(writer)), stream_index_(stream_index) {}

  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t sample_time,
                      std::uint64_t sample_duration) override {
    if (frames == 0) return S_OK;
    // Each frame is two 16-bit samples.
    if (frames > std::numeric_limits<DWORD>::max() / 4) return E_INVALIDARG;
    const DWORD length = static_cast<DWORD>(frames * 4);
    const MediaFoundationFunctions* mf = nullptr;
    HRESULT hr = LoadMediaFoundation(&mf);
    if (FAILED(hr)) return hr;
    ComPtr<IMFMediaBuffer> buffer;
    hr = mf->MFCreateMemoryBuffer(length, &buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    hr = buffer->Lock(&data, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    std::memcpy(data, samples, length);
    buffer->Unlock();
    hr = buffer->SetCurrentLength(length);
    if (FAILED(hr)) return hr;
    ComPtr<IMFSample> sample;
    hr = mf->MFCreateSample(&sample);
    if (FAILED(hr)) return hr;
    hr = sample->AddBuffer(buffer.Get());
    if (FAILED(hr)) return hr;
    sample->SetSampleTime(static_cast<LONGLONG>(sample_time));
    sample->SetSampleDuration(static_cast<LONGLONG>(sample_duration));
    return writer_->WriteSample(stream_index_, sample.Get());
  }

  Hresult Finalize() override { return writer_->Finalize(); }

 private:
  ComPtr<IMFSinkWriter> writer_;
  const DWORD stream_index_;
};

}  // namespace

std::unique_ptr<MediaWriter> WrapSinkWriter(ComPtr<IMFSinkWriter> writer, DWORD stream_index) {
  return std::make_unique<SinkMediaWriter>(std::move(writer), stream_index);
}

Hresult CreateSinkMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                              std::unique_ptr<MediaWriter>* writer) {
  writer->reset();
  const MediaFoundationFunctions* mf = nullptr;
  HRESULT hr = LoadMediaFoundation(&mf);
  if (FAILED(hr)) return hr;
  ComPtr<IMFAttributes> attributes;
  hr = CreateSinkWriterAttributes(path, &attributes);
  if (FAILED(hr)) return hr;
  ComPtr<IMFSinkWriter> sink_writer;
  hr = mf->MFCreateSinkWriterFromURL(path.c_str(), nullptr, attributes.Get(), &sink_writer);
  if (FAILED(hr)) return hr;
  DWORD stream_index = 0;
  ComPtr<IMFMediaType> output_type;
  hr = CreateMediaTypeFrom(format.output_type, &output_type);
  if (SUCCEEDED(hr)) hr = sink_writer->AddStream(output_type.Get(), &stream_index);
  ComPtr<IMFMediaType> input_type;
  if (SUCCEEDED(hr)) hr = CreateMediaTypeFrom(format.input_type, &input_type);
  if (SUCCEEDED(hr)) hr = sink_writer->SetInputMediaType(stream_index, input_type.Get(), nullptr);
  if (SUCCEEDED(hr)) hr = sink_writer->BeginWriting();
  if (FAILED(hr)) return hr;
  *writer = WrapSinkWriter(std::move(sink_writer), stream_index);
  return hr;
}

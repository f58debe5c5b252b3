// The writer's media types and samples, built by Wine's real Media
// Foundation. Wine's sink writer cannot open an .m4a path, so the samples
// go to a sink writer of the test's own that keeps them.
#include "rizazuvo/output/media_writer_win.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/output/media_foundation_win.h"

namespace {

class MediaFoundationScope {
 public:
  MediaFoundationScope() {
    com_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    started_ = LoadMediaFoundation(&mf_);
    if (SUCCEEDED(started_)) started_ = mf_->MFStartup(MF_VERSION, MFSTARTUP_LITE);
  }
  ~MediaFoundationScope() {
    if (SUCCEEDED(started_)) mf_->MFShutdown();
    if (SUCCEEDED(com_)) CoUninitialize();
  }
  HRESULT started() const { return started_; }

 private:
  const MediaFoundationFunctions* mf_ = nullptr;
  HRESULT com_;
  HRESULT started_;
};

UINT32 Number(IMFMediaType* type, const GUID& key) {
  UINT32 value = 0;
  EXPECT_EQ(type->GetUINT32(key, &value), S_OK);
  return value;
}

GUID TypeGuid(IMFMediaType* type, const GUID& key) {
  GUID value = GUID_NULL;
  EXPECT_EQ(type->GetGUID(key, &value), S_OK);
  return value;
}

UINT32 AttributeCount(IMFMediaType* type) {
  UINT32 count = 0;
  EXPECT_EQ(type->GetCount(&count), S_OK);
  return count;
}

// Wine's Media Foundation holds the attribute the sink writer is given;
// the container itself only a real writer can show.
TEST(SinkWriterAttributesWinTest, MpegFourExtensionsNameTheContainerOthersLeaveItToTheWriter) {
  MediaFoundationScope mf;
  ASSERT_EQ(mf.started(), S_OK);
  // MF_TRANSCODE_CONTAINERTYPE and MFTranscodeContainerType_MPEG4.
  const GUID container_type = {
      0x150ff23f, 0x4abc, 0x478b, {0xac, 0x4f, 0xe1, 0x91, 0x6f, 0xba, 0x1c, 0xca}};
  const GUID mpeg4 = {0xdc6cd05d, 0xb9d0, 0x40ef, {0xbd, 0x35, 0xfa, 0x62, 0x2c, 0x1a, 0xb2, 0x8a}};
  struct Case {
    const wchar_t* path;
    bool mpeg4;
  };
  const Case cases[] = {
      {L"C:\\rec\\call.m4a", true},
      {L"C:\\rec\\call.MP4", true},
      {L"C:\\rec\\call.wav", false},
      {L"C:\\rec.m4a\\call", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(CreateSinkWriterAttributes(c.path, &attributes), S_OK);
    if (!c.mpeg4) {
      EXPECT_EQ(attributes, nullptr);
      continue;
    }
    ASSERT_NE(attributes, nullptr);
    UINT32 count = 0;
    EXPECT_EQ(attributes->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    GUID value = GUID_NULL;
    EXPECT_EQ(attributes->GetGUID(container_type, &value), S_OK);
    EXPECT_EQ(value, mpeg4);
  }
}

TEST(MediaTypesWinTest, OutputAndInputTypesCarryExactlyTheirAttributes) {
  MediaFoundationScope mf;
  ASSERT_EQ(mf.started(), S_OK);

  ComPtr<IMFMediaType> output;
  ASSERT_EQ(CreateMediaTypeFrom(kAacOutputType, &output), S_OK);
  EXPECT_EQ(AttributeCount(output.Get()), 7u);
  EXPECT_EQ(TypeGuid(output.Get(), MF_MT_MAJOR_TYPE), MFMediaType_Audio);
  EXPECT_EQ(TypeGuid(output.Get(), MF_MT_SUBTYPE), MFAudioFormat_AAC);
  EXPECT_EQ(Number(output.Get(), MF_MT_AUDIO_BITS_PER_SAMPLE), 16u);
  EXPECT_EQ(Number(output.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND), 48000u);
  EXPECT_EQ(Number(output.Get(), MF_MT_AUDIO_NUM_CHANNELS), 2u);
  EXPECT_EQ(Number(output.Get(), MF_MT_AVG_BITRATE), 192000u);
  // What the AAC encoder takes its bit rate from: 192 kbit/s.
  EXPECT_EQ(Number(output.Get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND), 24000u);

  ComPtr<IMFMediaType> input;
  ASSERT_EQ(CreateMediaTypeFrom(kPcmInputType, &input), S_OK);
  EXPECT_EQ(AttributeCount(input.Get()), 8u);
  EXPECT_EQ(TypeGuid(input.Get(), MF_MT_MAJOR_TYPE), MFMediaType_Audio);
  EXPECT_EQ(TypeGuid(input.Get(), MF_MT_SUBTYPE), MFAudioFormat_PCM);
  EXPECT_EQ(Number(input.Get(), MF_MT_AUDIO_BITS_PER_SAMPLE), 16u);
  EXPECT_EQ(Number(input.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND), 48000u);
  EXPECT_EQ(Number(input.Get(), MF_MT_AUDIO_NUM_CHANNELS), 2u);
  EXPECT_EQ(Number(input.Get(), MF_MT_AUDIO_BLOCK_ALIGNMENT), 4u);
  EXPECT_EQ(Number(input.Get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND), 192000u);
  EXPECT_EQ(Number(input.Get(), MF_MT_ALL_SAMPLES_INDEPENDENT), 1u);
}

// Keeps what WriteSample is given; everything else is refused.
class KeepingSinkWriter : public IMFSinkWriter {
 public:
  struct Written {
    DWORD stream = 0;
    LONGLONG time = 0;
    LONGLONG duration = 0;
    DWORD buffers = 0;
    std::vector<std::uint8_t> bytes;
  };

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFSinkWriter)) {
      *object = static_cast<IMFSinkWriter*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE AddStream(IMFMediaType*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetInputMediaType(DWORD, IMFMediaType*, IMFAttributes*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BeginWriting() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD stream, IMFSample* sample) override {
    if (Failed(write_result)) return write_result;
    Written entry;
    entry.stream = stream;
    sample->GetSampleTime(&entry.time);
    sample->GetSampleDuration(&entry.duration);
    sample->GetBufferCount(&entry.buffers);
    ComPtr<IMFMediaBuffer> buffer;
    if (SUCCEEDED(sample->GetBufferByIndex(0, &buffer))) {
      BYTE* data = nullptr;
      DWORD length = 0;
      if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
        entry.bytes.assign(data, data + length);
        buffer->Unlock();
      }
    }
    written.push_back(entry);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SendStreamTick(DWORD, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PlaceMarker(DWORD, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyEndOfSegment(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Finalize() override {
    ++finalized;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetStatistics(DWORD, MF_SINK_WRITER_STATISTICS*) override {
    return E_NOTIMPL;
  }

  ULONG refs = 1;
  int finalized = 0;
  HRESULT write_result = S_OK;
  std::vector<Written> written;
};

TEST(SinkMediaWriterWinTest, EachChunkIsOneSampleWithItsBytesTimeAndDuration) {
  MediaFoundationScope mf;
  ASSERT_EQ(mf.started(), S_OK);
  KeepingSinkWriter sink;
  {
    auto writer = WrapSinkWriter(ComPtr<IMFSinkWriter>(&sink), 3);
    const std::vector<std::int16_t> chunk = {1, -1, 32767, -32768, 258, 0};
    EXPECT_EQ(writer->WriteSample(chunk.data(), 3, 1000000, 62), kSOk);
    // Nothing to write is no write at all.
    EXPECT_EQ(writer->WriteSample(chunk.data(), 0, 0, 0), kSOk);
    sink.write_result = static_cast<HRESULT>(0xC00D4A44u);  // MF_E_SINK_NO_STREAMS
    EXPECT_EQ(writer->WriteSample(chunk.data(), 1, 0, 20), static_cast<Hresult>(0xC00D4A44u));
    EXPECT_EQ(writer->Finalize(), kSOk);

    ASSERT_EQ(sink.written.size(), 1u);
    const auto& written = sink.written[0];
    EXPECT_EQ(written.stream, 3u);
    EXPECT_EQ(written.time, 1000000);
    EXPECT_EQ(written.duration, 62);
    EXPECT_EQ(written.buffers, 1u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    EXPECT_EQ(written.bytes, std::vector<std::uint8_t>(bytes, bytes + 12));
    EXPECT_EQ(sink.finalized, 1);
  }
  // The writer's reference went with it; samples were the writer's own.
  EXPECT_EQ(sink.refs, 1u);
}

}  // namespace

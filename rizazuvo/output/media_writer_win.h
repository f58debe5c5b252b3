// The Media Foundation sink writer behind MediaWriter (windows build only).
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <memory>
#include <span>

#include "base/scoped_win.h"
#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/signal/media_writer.h"

// MFCreateSinkWriterFromURL for `path` with the attributes below, one stream of `format`'s output type fed with its input type,
// then BeginWriting. The first failing call's status; nothing is handed out
// on failure.
Hresult CreateSinkMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                              std::unique_ptr<MediaWriter>* writer);

// The sink writer's attributes for `path`: the MPEG-4 container named
// outright for the extensions that mean it (OutputContainerType), null
// (the container follows the extension) for the others.
HRESULT CreateSinkWriterAttributes(const Utf16String& path, ComPtr<IMFAttributes>* attributes);

// A new media type with `attributes` set in table order; the first failing
// call's status.
HRESULT CreateMediaTypeFrom(std::span<const MediaTypeAttribute> attributes,
                            ComPtr<IMFMediaType>* type);

// The MediaWriter over an already writing sink writer and its stream: each
// chunk becomes one memory buffer in one sample.
std::unique_ptr<MediaWriter> WrapSinkWriter(ComPtr<IMFSinkWriter> writer, DWORD stream_index);

// The Media Foundation sink writer behind MediaWriter (windows build only).
#pragma once

#include <memory>

#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/capture_format.h"
#include "rizazuvo/media_writer.h"

// MFCreateSinkWriterFromURL for `path` (the container follows its
// extension), one stream of `format`'s output type fed with its input type,
// then BeginWriting. The first failing call's status; nothing is handed out
// on failure.
Hresult CreateSinkMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                              std::unique_ptr<MediaWriter>* writer);

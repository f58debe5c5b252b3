// Which container the AAC file is written in. The sink writer picks one
// from the file's extension, and that ".m4a" maps to MPEG-4 is written
// nowhere in Microsoft's documentation of MFCreateSinkWriterFromURL
// (learn.microsoft.com/windows/win32/api/mfreadwrite/nf-mfreadwrite-mfcreatesinkwriterfromurl);
// for the MPEG-4 extensions the writer is told the container outright
// (MF_TRANSCODE_CONTAINERTYPE), every other extension is left to it.
#pragma once

#include <optional>

#include "base/utf.h"
#include "rizazuvo/capture/guid.h"

// The container type to ask the sink writer for (a MFTranscodeContainerType
// value): MPEG-4 for ".m4a" and ".mp4" in any ASCII case; none for any
// other extension or a path without one.
std::optional<Guid> OutputContainerType(const Utf16String& path);

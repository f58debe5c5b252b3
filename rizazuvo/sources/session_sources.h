// The sources without a window: processes that hold an audio session on an
// active render endpoint (docs/recorder.md#which-applications-are-listed).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "rizazuvo/sources/source_listing.h"

// The text after the last backslash or slash of `path`; the whole path
// when it has neither.
Utf16String FileNameOfPath(const Utf16String& path);

// The processes holding a session on an active render endpoint that is not
// the system sounds session nor expired, each once, in the order met; never
// 0 or `own_process_id`. A failing step leaves out what it would have
// found: the whole list, an endpoint or a session.
std::vector<std::uint32_t> AudioSessionProcessIds(AudioSessionSystem& sessions,
                                                  std::uint32_t own_process_id);

// Adds to `sources`, which holds the sources listed through their windows,
// every process with an audio session that is not among them, does not
// descend from one of them (the shell, services and the recorder end the
// search), still runs and can be named.
void AddAudioSessionSources(const SourcePlatforms& platforms, std::uint32_t own_process_id,
                            std::unordered_map<std::uint32_t, AppAudioSource>* sources);

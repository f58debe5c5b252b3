#pragma once

#include "messaging/encodable_value.h"

class WindowSystem;  // rizazuvo/window_system.h

// The capturable desktop apps, one entry per process, sorted by name.
flutter::EncodableValue ListAppAudioSources(WindowSystem& windows);

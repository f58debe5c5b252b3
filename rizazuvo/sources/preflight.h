#pragma once

#include <cstdint>
#include <string>

#include "messaging/encodable_value.h"

class SystemProbe;  // rizazuvo/sources/system_probe.h

// With major version 10, process-loopback capture needs at least this build.
inline constexpr std::uint32_t kMinimumLoopbackBuild = 20348;

// {"ready": true} or {"ready": false, "reason": sentence}; never fails.
// `arguments` is the call's map, or null when the call had none.
flutter::EncodableValue RunPreflight(SystemProbe& probe, const flutter::ValueMap* arguments);

// {"ready": ready}, plus "reason" when `reason` is not empty.
flutter::EncodableValue BuildPreflightResult(bool ready, const std::string& reason);

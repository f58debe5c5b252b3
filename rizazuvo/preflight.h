#pragma once

#include "messaging/encodable_value.h"

class SystemProbe;  // rizazuvo/system_probe.h

// {"ready": true} or {"ready": false, "reason": sentence}; never fails.
// `arguments` is the call's map, or null when the call had none.
flutter::EncodableValue RunPreflight(SystemProbe& probe, const flutter::ValueMap* arguments);

// A recording survives the end of the user's session: when Windows logs
// off or shuts down, the process may be ended right after WM_ENDSESSION
// returns, with no WM_CLOSE or WM_DESTROY, so a running recording is
// finished before that message returns.
#pragma once

#include "messaging/flutter_desktop.h"  // UINT, WPARAM in both builds

class MicAppRizazuvo;

inline constexpr UINT kWmQueryEndSession = 0x0011;
inline constexpr UINT kWmEndSession = 0x0016;

// Whether the message announces that the session really ends (WM_ENDSESSION
// with wParam true; false means the end was cancelled).
bool SessionEnds(UINT message, WPARAM wparam);

// Stops a running recording (final flush, finalize, teardown, as the UI's
// "stopRecording" does) when the message says the session ends. The recorder
// stays and keeps answering. Null recorder: nothing to do.
void FinishRecordingIfSessionEnds(UINT message, WPARAM wparam, MicAppRizazuvo* recorder);

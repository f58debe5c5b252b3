#include "standin/standin_platform.h"

// The host build has no monitors: everything is at scale 1.0.
UINT StandinDpiForMonitor(HMONITOR) { return 96; }

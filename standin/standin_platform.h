// What the stand-in asks of the platform it runs on.
#pragma once

#include "messaging/flutter_desktop.h"

// Dots per inch of the monitor; 96 where there is no monitor to ask.
UINT StandinDpiForMonitor(HMONITOR monitor);

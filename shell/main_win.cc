#include <windows.h>

#include "shell/process_entry.h"

// The parameters are not used: the command line is read through the platform.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return RunApplication(); }

// The two plugins the application registers, and the registration order.
#pragma once

#include "messaging/flutter_desktop.h"
#include "messaging/flutter_engine.h"

#if defined(_WIN32) && defined(FLUTTER_PLUGIN_LIBRARY)
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#else
#define FLUTTER_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// flutter_secure_storage_windows_plugin.dll
FLUTTER_PLUGIN_EXPORT void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
// record_windows_plugin.dll
FLUTTER_PLUGIN_EXPORT void RecordWindowsPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
}

namespace flutter {

// "FlutterSecureStorageWindowsPlugin" first, then "RecordWindowsPluginCApi".
void RegisterPluginSet(PluginRegistry* registry);

}  // namespace flutter

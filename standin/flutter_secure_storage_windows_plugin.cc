// Stand-in for flutter_secure_storage_windows_plugin.dll: the host only
// registers it, so all it does is tell the embedding stand-in it was called.
#include "messaging/plugin_registration.h"
#include "standin/standin_ui.h"

void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  FlutterStandinRecordPluginRegistration("flutter_secure_storage_windows_plugin", registrar);
}

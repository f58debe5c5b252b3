// Stand-in for record_windows_plugin.dll: the host only registers it, so all
// it does is tell the embedding stand-in it was called.
#include "messaging/plugin_registration.h"
#include "standin/standin_ui.h"

void RecordWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  FlutterStandinRecordPluginRegistration("record_windows_plugin", registrar);
}

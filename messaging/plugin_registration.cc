#include "messaging/plugin_registration.h"

namespace flutter {

void RegisterPluginSet(PluginRegistry* registry) {
  FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
      registry->GetPluginRegistrar("FlutterSecureStorageWindowsPlugin"));
  RecordWindowsPluginCApiRegisterWithRegistrar(
      registry->GetPluginRegistrar("RecordWindowsPluginCApi"));
}

}  // namespace flutter

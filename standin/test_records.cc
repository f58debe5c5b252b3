#include "standin/test_records.h"

#include "standin/engine.h"

namespace standin {

Records& GetRecords() {
  static Records* records = new Records();  // never destroyed: used until exit
  return *records;
}

}  // namespace standin

using standin::GetRecords;
using standin::Records;

const FlutterStandinEngineRecord* FlutterStandinLastEngineProperties(void) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return records.has_last_engine ? &records.last_engine : nullptr;
}

void FlutterStandinGetCounters(FlutterStandinCounters* counters) {
  if (counters == nullptr) return;
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  *counters = records.counters;
}

void FlutterStandinReset(void) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  const int32_t live_messengers = records.counters.live_messengers;
  records.counters = FlutterStandinCounters{};
  records.counters.live_messengers = live_messengers;
  records.fail_engine_creation = false;
  records.fail_view_controller_creation = false;
  records.has_last_engine = false;
  records.last_engine = FlutterStandinEngineRecord{};
  records.registrations.clear();
}

void FlutterStandinFailEngineCreation(bool fail) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.fail_engine_creation = fail;
}

void FlutterStandinFailViewControllerCreation(bool fail) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.fail_view_controller_creation = fail;
}

void FlutterStandinRecordPluginRegistration(const char* plugin_library,
                                            FlutterDesktopPluginRegistrarRef registrar) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.registrations.emplace_back(plugin_library != nullptr ? plugin_library : "", registrar);
}

size_t FlutterStandinPluginRegistrationCount(void) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return records.registrations.size();
}

const char* FlutterStandinPluginRegistrationLibrary(size_t index) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return index < records.registrations.size() ? records.registrations[index].first.c_str()
                                              : nullptr;
}

FlutterDesktopPluginRegistrarRef FlutterStandinPluginRegistrationRegistrar(size_t index) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return index < records.registrations.size() ? records.registrations[index].second : nullptr;
}

const char* FlutterStandinRegistrarPluginName(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? registrar->plugin_name.c_str() : nullptr;
}

FlutterDesktopEngineRef FlutterStandinRegistrarEngine(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? registrar->engine : nullptr;
}

size_t FlutterStandinRegistrarRequestCount(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->registrar_requests.size() : 0;
}

const char* FlutterStandinRegistrarRequest(FlutterDesktopEngineRef engine, size_t index) {
  if (engine == nullptr || index >= engine->registrar_requests.size()) return nullptr;
  return engine->registrar_requests[index].c_str();
}

int32_t FlutterStandinMessengerReferenceCount(FlutterDesktopMessengerRef messenger) {
  return messenger != nullptr ? messenger->references.load(std::memory_order_acquire) : 0;
}

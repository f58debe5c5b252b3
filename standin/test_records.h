// What the stand-in library records about the calls it receives, and the
// switches that make it fail, for the tests (standin_ui.h): process-wide,
// guarded by one mutex because replies and messenger releases may come from
// any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messaging/flutter_desktop.h"
#include "standin/standin_ui.h"

namespace standin {

struct Records {
  std::mutex mutex;
  FlutterStandinCounters counters{};
  bool fail_engine_creation = false;
  bool fail_view_controller_creation = false;

  // Owned copies behind last_engine.
  std::basic_string<FlutterDesktopPathChar> assets_path, icu_data_path, aot_library_path;
  std::string entrypoint;
  std::vector<std::string> arguments;
  std::vector<const char*> argument_pointers;
  FlutterStandinEngineRecord last_engine{};
  bool has_last_engine = false;

  std::vector<std::pair<std::string, FlutterDesktopPluginRegistrarRef>> registrations;
};

Records& GetRecords();

template <typename Field>
void Count(Field FlutterStandinCounters::*field, int32_t delta = 1) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.counters.*field += delta;
}

}  // namespace standin

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/utf.h"

namespace flutter {

// The engine's files, entrypoint and entrypoint arguments. The paths are
// handed to the engine as they stand (relative paths included).
struct EngineProject {
  Utf16String assets_path;
  Utf16String icu_data_path;
  Utf16String aot_library_path;
  std::string entrypoint;  // empty: the engine's default entrypoint
  std::vector<std::string> entrypoint_arguments;
  std::int32_t option_1 = 0;
  std::int32_t option_2 = 0;
};

}  // namespace flutter

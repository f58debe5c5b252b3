# Warnings for the project's own targets (not for GoogleTest or Benchmark).
add_library(fr_warnings INTERFACE)
target_compile_options(fr_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(WIN32)
  target_compile_definitions(fr_warnings INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

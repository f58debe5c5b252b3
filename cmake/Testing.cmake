# GoogleTest is built from Debian's sources (package googletest) in every
# configuration, so the sanitizer builds instrument it and the Windows build
# cross-compiles it.
enable_testing()
set(FR_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(WIN32)
  # mingw's posix thread model gives GoogleTest std::thread-based locking.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(${FR_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# fr_add_test(NAME name SOURCES a.cc b.cc LIBS lib... [LABELS label...]
#             [RESOURCE_LOCK lock...] [AREA area])
# AREA (default: the folder's name) becomes the label area:<area>, which
# scripts/test-one selects by.
# RESOURCE_LOCK keeps binaries that change shared state from running at the
# same time under `ctest -j`: `wineprefix` for any test that changes the Wine
# prefix's registry (Windows version, DPI, theme), so no other binary sees it
# half-changed.
# One test binary is one CTest entry: under Wine every process start costs
# about a second, so the binaries are not split per test case.
function(fr_add_test)
  cmake_parse_arguments(T "" "NAME;AREA" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_AREA)
    get_filename_component(T_AREA ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main fr_warnings)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
  if(T_RESOURCE_LOCK)
    # Binaries that hold a lock run one after another, the longest chain of
    # the Windows stage: a high cost starts them first, and the others fill
    # the remaining cores beside them.
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}" COST 1000)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "area:${T_AREA};${T_LABELS}")
endfunction()

# Every compile goes through ccache when it is installed (scripts/install-deps
# installs it), so a rebuild, another preset with the same flags, or a fresh
# clone in another folder reuses what was compiled before.
# - base_dir: paths below the source folder are made relative before hashing,
#   so two clones in different folders share entries.
# - hash_dir off: debug builds would otherwise hash the build folder too. The
#   price is that a debugger may show the other clone's build folder.
# - The cache lives in ccache's default folder (~/.cache/ccache), shared by
#   every clone of the user; its size cap fits every preset at once.
# FR_CCACHE=OFF turns it off.
option(FR_CCACHE "Compile through ccache when it is installed" ON)
if(FR_CCACHE)
  find_program(FR_CCACHE_PROGRAM ccache)
  if(FR_CCACHE_PROGRAM)
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
                 CCACHE_MAXSIZE=25G ${FR_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

# Compiles through ccache when it is installed, so that a build folder made
# afresh (a new clone, a CI run, a deleted build-*/) gets back every object
# whose sources and flags did not change, instead of compiling it again.
#
# The settings go on the compiler's command line rather than into the user's
# ccache configuration: the precompiled headers need pch_defines and
# time_macros (ccache cannot see macros used through a .gch), and the newly
# written .gch needs the include-file time checks off; with paths taken
# relative to the checkout and the working folder left out of the hash, other
# clones of the repository share the cache too.
option(BOOTGATE_USE_CCACHE "Compile through ccache when it is installed" ON)
if(BOOTGATE_USE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(BOOTGATE_CCACHE ccache)
  if(BOOTGATE_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      ${BOOTGATE_CCACHE})
    # clang writes the headers' modification times into a precompiled header,
    # which a fresh clone changes, and with them every dependent object's hash.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endif()

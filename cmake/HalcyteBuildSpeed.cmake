# Compiler cache and linker. Every clone shares one cache under the user's cache
# folder: paths below the clone's root are hashed relative to it, and the build
# folder's own path is left out of the hash, so a fresh clone of the same commit
# takes its objects from the cache. scripts/ccache-stats reads the same folder.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(halcyte_cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(halcyte_cache_home "$ENV{HOME}/.cache")
  endif()
  set(HALCYTE_CCACHE_DIR "${halcyte_cache_home}/halcyte/ccache" CACHE PATH "The compiler cache's folder")
  set(HALCYTE_CCACHE_MAXSIZE "20G" CACHE STRING "The compiler cache's size limit")
  set(halcyte_launcher
    ${CMAKE_COMMAND} -E env
    "CCACHE_DIR=${HALCYTE_CCACHE_DIR}"
    "CCACHE_MAXSIZE=${HALCYTE_CCACHE_MAXSIZE}"
    "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    CCACHE_NOHASHDIR=1
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${halcyte_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${halcyte_launcher})
endif()
# __FILE__ (in assertions and test failures) names sources from the clone's
# root: a unity batch includes its sources by absolute path, and the clone's
# path in its output would keep it from matching another clone's in the cache.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# mold links the fifty-odd test and tool executables faster than ld.bfd.
find_program(HALCYTE_MOLD mold)
if(HALCYTE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# How the build runs: through ccache when it is installed, and one compile per core.

# ccache (installed by scripts/install-deps.sh) serves objects it has compiled before,
# also to another clone of the repository: paths below the source folder are hashed
# relative to it and the build folder is left out of the hash (debug information then
# names the folder of the first build that compiled an object). TRELV_CCACHE=OFF, or a
# launcher of one's own in CMAKE_CXX_COMPILER_LAUNCHER, turns this off.
option(TRELV_CCACHE "Compile through ccache when it is installed" ON)
if(TRELV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TRELV_CCACHE_PROGRAM ccache)
  if(TRELV_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${TRELV_CCACHE_PROGRAM})
  endif()
endif()

# Ninja starts two jobs more than there are cores; compiles of these sources each take
# hundreds of megabytes and seconds, so more of them at once than cores only makes
# each one slower. Links and other steps are not limited.
cmake_host_system_information(RESULT TRELV_CORES QUERY NUMBER_OF_LOGICAL_CORES)
set_property(GLOBAL APPEND PROPERTY JOB_POOLS trelv_compile=${TRELV_CORES})
set(CMAKE_JOB_POOL_COMPILE trelv_compile)

# Package file of the installed lidar client library: find_package(quorlidar) gives the
# imported static library quorlidar::quorlidar. The library is C++17, so the project links
# it with the C++ toolchain: it enables CXX, also when the application itself is in C.
get_property(_quorlidar_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
if(NOT "CXX" IN_LIST _quorlidar_languages)
  set(quorlidar_FOUND FALSE)
  set(quorlidar_NOT_FOUND_MESSAGE
      "quorlidar is a C++ library: enable CXX in project() (project(<name> C CXX))")
  return()
endif()
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/quorlidarTargets.cmake)

# The fuzz build has no ROS. The node's sources that need none of it (the settings reader,
# the driver and its frame assembly: yaml-cpp, PCL's common module, Eigen and Boost only)
# become a library of their own there, for the node's fuzz targets in src/driver/tests.
# Without one of those libraries the node's fuzz targets are left out.
set(_vantor_missing "")
include(${CMAKE_CURRENT_LIST_DIR}/node_libraries.cmake)
if(_vantor_missing)
  message(STATUS "Node fuzz targets not built, missing: ${_vantor_missing}")
  return()
endif()

add_library(vantor_driver_core STATIC
  ${PROJECT_SOURCE_DIR}/src/driver/yaml_tools.cpp
  ${PROJECT_SOURCE_DIR}/src/driver/driver_lidar.cpp
  ${PROJECT_SOURCE_DIR}/src/driver/frame_assembly.cpp)
target_include_directories(vantor_driver_core PUBLIC ${PROJECT_SOURCE_DIR}/src/driver)
target_include_directories(vantor_driver_core SYSTEM PUBLIC
  ${PCL_INCLUDE_DIRS} ${EIGEN3_INCLUDE_DIRS} ${YAML_CPP_INCLUDE_DIR})
target_link_libraries(vantor_driver_core PUBLIC quorlidar_internals ${PCL_LIBRARIES} ${YAML_CPP_LIBRARIES})
quor_add_test_dir(${PROJECT_SOURCE_DIR}/src/driver/tests)

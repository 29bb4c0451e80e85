# The ROS 1 part of the package: the messages, the node's sources (static library
# vantor_driver) and their tests. Included last by the top-level CMakeLists.txt, so that
# catkin's output folders (devel/lib/vantor for programs) apply to these targets only.
# Without catkin or one of the node's libraries, the node is left out and the rest of the
# build is unchanged.
#
# The repository root is the package folder, so build folders build/<x> lie inside it:
# rosrun ignores programs below <package>/build, while roslaunch and rostest (all that the
# tests use) find this build's programs through its devel space first. To run the node with
# rosrun, build outside the repository (cmake -B ../vantor-build).

# Debian's catkin and genmsg are modules of the system interpreter; another python3 may come
# first on PATH.
if(NOT PYTHON_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(PYTHON_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python used by catkin")
endif()
if(NOT QUOR_BUILD_TESTS)
  set(CATKIN_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
endif()

# catkin would make BUILD_SHARED_LIBS a cached ON, which on the next configure turns every
# library without an explicit type in the rest of the build into a shared one.
if(NOT DEFINED BUILD_SHARED_LIBS)
  set(BUILD_SHARED_LIBS OFF)
endif()
find_package(catkin QUIET)
set(_vantor_missing "")
if(NOT catkin_FOUND)
  list(APPEND _vantor_missing catkin)
else()
  foreach(pkg roscpp std_msgs sensor_msgs message_filters pcl_conversions message_generation)
    find_package(${pkg} QUIET)
    if(NOT ${pkg}_FOUND)
      list(APPEND _vantor_missing ${pkg})
    endif()
  endforeach()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/node_libraries.cmake)
if(_vantor_missing)
  message(STATUS "ROS node not built, missing: ${_vantor_missing}")
  return()
endif()

# pcl_conversions is used through its headers only: its exported libraries (PCL's io module
# with OpenNI and VTK) are not linked, since their start-up and exit code breaks the
# sanitizer builds.
find_package(catkin REQUIRED COMPONENTS roscpp std_msgs sensor_msgs message_filters
  message_generation)

add_message_files(DIRECTORY msg FILES VantorPacket.msg VantorScan.msg)
generate_messages()
catkin_package(CATKIN_DEPENDS roscpp std_msgs sensor_msgs message_runtime)

file(GLOB VANTOR_DRIVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/driver/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/multi_fusion/*.cpp)
add_library(vantor_driver STATIC ${VANTOR_DRIVER_SOURCES})
target_include_directories(vantor_driver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/driver
  ${CMAKE_CURRENT_SOURCE_DIR}/src/multi_fusion)
target_include_directories(vantor_driver SYSTEM PUBLIC
  ${CATKIN_DEVEL_PREFIX}/${CATKIN_GLOBAL_INCLUDE_DESTINATION}
  ${catkin_INCLUDE_DIRS} ${PCL_INCLUDE_DIRS} ${EIGEN3_INCLUDE_DIRS} ${YAML_CPP_INCLUDE_DIR})
target_link_libraries(vantor_driver PUBLIC quorlidar_internals ${catkin_LIBRARIES} ${PCL_LIBRARIES}
  ${YAML_CPP_LIBRARIES})
add_dependencies(vantor_driver ${PROJECT_NAME}_generate_messages_cpp)

if(QUOR_BUILD_TESTS)
  quor_add_test_dir(${CMAKE_CURRENT_SOURCE_DIR}/src/driver/tests)
  quor_add_test_dir(${CMAKE_CURRENT_SOURCE_DIR}/src/multi_fusion/tests)
  quor_add_test_dir(${CMAKE_CURRENT_SOURCE_DIR}/src/node/tests)
endif()

add_executable(vantor_node ${CMAKE_CURRENT_SOURCE_DIR}/src/node/vantor_node.cpp)
target_link_libraries(vantor_node PRIVATE vantor_driver)

# The libraries of the node's sources that need no ROS (the settings reader, the driver and
# its frame assembly): PCL's common module, Eigen, yaml-cpp and Boost. Included by
# ros_node.cmake and fuzz_node.cmake, which leave their targets out when one is missing:
# the ones not found are appended to _vantor_missing.
find_package(PCL 1.10 QUIET COMPONENTS common)
find_package(Eigen3 QUIET)
find_package(yaml-cpp QUIET)
find_package(Boost QUIET)
foreach(pkg PCL Eigen3 yaml-cpp Boost)
  if(NOT ${pkg}_FOUND)
    list(APPEND _vantor_missing ${pkg})
  endif()
endforeach()

# Install rules. The library, its interface headers and a CMake package file, so that an
# application finds it with find_package(quorlidar) and links quorlidar::quorlidar, with or
# without ROS:
#   <prefix>/lib/libquorlidar.a
#   <prefix>/include/quorlidar/     quor_lidar_api.h and the two headers it includes
#   <prefix>/lib/cmake/quorlidar/   package file, version file and exported target
# These rules are the install component "quorlidar" (cmake --install <build> --component
# quorlidar installs only them).
# With the ROS node (a catkin build), the programs go to the package's program folder
# (<prefix>/lib/vantor, where roslaunch and rosrun look) and launch/, config/ and sample/
# to its share folder; without it, the tools go to <prefix>/bin.

file(STRINGS ${PROJECT_SOURCE_DIR}/package.xml quor_version_line REGEX "<version>")
string(REGEX REPLACE ".*<version>([0-9.]+)</version>.*" "\\1" QUOR_PACKAGE_VERSION
       "${quor_version_line}")

install(TARGETS quorlidar EXPORT quorlidarTargets
  ARCHIVE DESTINATION lib COMPONENT quorlidar)
install(FILES
  ${PROJECT_SOURCE_DIR}/sdk/src/sdk_common/quor_lidar_api.h
  ${PROJECT_SOURCE_DIR}/sdk/src/sdk_common/quor_lidar_packet.h
  ${PROJECT_SOURCE_DIR}/sdk/src/utils/log.h
  ${PROJECT_SOURCE_DIR}/sdk/src/utils/quor_log_api.h
  DESTINATION include/quorlidar COMPONENT quorlidar)
install(EXPORT quorlidarTargets NAMESPACE quorlidar:: DESTINATION lib/cmake/quorlidar
  COMPONENT quorlidar)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlidarConfigVersion.cmake
  VERSION ${QUOR_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/quorlidarConfig.cmake
  ${PROJECT_BINARY_DIR}/quorlidarConfigVersion.cmake
  DESTINATION lib/cmake/quorlidar COMPONENT quorlidar)

set(quor_programs "")
foreach(t xyz_example lidarctl)
  if(TARGET ${t})
    list(APPEND quor_programs ${t})
  endif()
endforeach()
if(TARGET vantor_node)
  install(TARGETS vantor_node ${quor_programs}
    RUNTIME DESTINATION ${CATKIN_PACKAGE_BIN_DESTINATION})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/launch ${PROJECT_SOURCE_DIR}/config
    ${PROJECT_SOURCE_DIR}/sample DESTINATION ${CATKIN_PACKAGE_SHARE_DESTINATION})
elseif(quor_programs)
  install(TARGETS ${quor_programs} RUNTIME DESTINATION bin)
endif()

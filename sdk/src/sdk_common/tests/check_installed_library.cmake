# Installs the library component of the build into a fresh prefix, builds the C and C++
# programs of installed_consumer/ against it with find_package(quorlidar), runs both and
# compares what they print: the interface compiles as C99 and as C++, and both languages
# agree on its sizes, offsets and values.
#   -DBUILD=<build folder> -DSOURCE=<installed_consumer> -DWORK=<scratch folder>
#   -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=... -DBUILD_TYPE=...
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component quorlidar)
foreach(f lib/libquorlidar.a include/quorlidar/quor_lidar_api.h include/quorlidar/log.h
          include/quorlidar/quor_lidar_packet.h lib/cmake/quorlidar/quorlidarConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
run("configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run("build" ${CMAKE_COMMAND} --build ${WORK}/build)
run("consumer_c" ${WORK}/build/consumer_c)
set(c_out "${out}")
run("consumer_cpp" ${WORK}/build/consumer_cpp)
set(cpp_out "${out}")
message(STATUS "C program:\n${c_out}")
if(NOT c_out MATCHES "^version 3\\.102\\.10\\.")
  message(FATAL_ERROR "the C program did not print the library version")
endif()
if(NOT c_out STREQUAL cpp_out)
  message(FATAL_ERROR "C and C++ disagree:\nC:\n${c_out}\nC++:\n${cpp_out}")
endif()
file(REMOVE_RECURSE ${WORK})

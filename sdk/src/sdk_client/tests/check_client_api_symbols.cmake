# The open and packet-utility functions of the library interface keep plain C symbol names.
execute_process(COMMAND ${NM} --defined-only -g ${LIB}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(plain
  quor_lidar_open_live quor_lidar_open_file quor_lidar_open_ctx
  quor_lidar_get_data_packet_size quor_lidar_get_max_points_count
  quor_lidar_convert_to_xyz_pointcloud quor_lidar_convert_to_xyz_pointcloud2
  quor_lidar_check_data_packet quor_lidar_check_status_packet quor_lidar_printf_status_packet
  quor_lidar_check_status_packet_fault quor_lidar_check_status_packet_fault_id
  quor_lidar_correct_imu_status)
set(errors "")
foreach(name ${plain})
  if(NOT symbols MATCHES "\n[0-9a-fA-F]+ T ${name}\n")
    string(APPEND errors "  missing text symbol ${name}\n")
  endif()
endforeach()
if(errors)
  message(FATAL_ERROR "interface symbol check failed:\n${errors}")
endif()
message(STATUS "client interface symbols ok")

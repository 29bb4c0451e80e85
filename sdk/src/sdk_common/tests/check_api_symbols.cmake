# Checks the exported symbols of the interface functions in the library archive.
execute_process(COMMAND ${NM} --defined-only -g ${LIB}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

set(plain
  quor_api_version quor_api_build_tag quor_api_build_time
  quor_lidar_setup_sig_handler quor_lidar_set_logs quor_lidar_set_log_level
  quor_lidar_log_callback quor_lidar_close quor_lidar_set_parameters
  quor_lidar_set_config_name_value quor_lidar_set_reflectance_mode quor_lidar_set_return_mode
  quor_lidar_set_roi quor_lidar_get_roi quor_lidar_set_mode quor_lidar_get_mode_status
  quor_lidar_get_anglehv_table quor_lidar_get_attribute_string quor_lidar_set_attribute_string
  quor_lidar_set_motion_compensation quor_lidar_get_fw_state quor_lidar_get_fw_version
  quor_lidar_get_sn quor_lidar_get_model quor_lidar_start quor_lidar_stop quor_lidar_get_state
  quor_lidar_get_ring_id quor_lidar_get_ring_id_converter quor_lidar_set_callbacks
  quor_lidar_set_callbacks_data_type quor_lidar_set_recorder_callback)
set(decorated
  _Z19quor_lidar_stop_allv
  _Z20quor_lidar_close_allv
  _Z32quor_lidar_thread_setaffinity_npimPK9cpu_set_ti)

set(errors "")
foreach(name ${plain} ${decorated})
  if(NOT symbols MATCHES "\n[0-9a-fA-F]+ T ${name}\n")
    string(APPEND errors "  missing text symbol ${name}\n")
  endif()
endforeach()
foreach(name quor_lidar_stop_all quor_lidar_close_all quor_lidar_thread_setaffinity_np)
  if(symbols MATCHES "\n[0-9a-fA-F]+ T ${name}\n")
    string(APPEND errors "  ${name} must have C++ linkage\n")
  endif()
endforeach()
# No other interface function may carry a C++ decorated name.
string(REGEX MATCHALL "\n[0-9a-fA-F]+ [A-Za-z] _Z[0-9]+quor_(lidar|api)_[A-Za-z0-9_]*" found "${symbols}")
foreach(line ${found})
  string(REGEX REPLACE "^\n[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  list(FIND decorated ${name} i)
  if(i LESS 0)
    string(APPEND errors "  decorated interface symbol ${name}\n")
  endif()
endforeach()
if(errors)
  message(FATAL_ERROR "interface symbol check failed:\n${errors}")
endif()
message(STATUS "interface symbols ok")

# The remote host against a misbehaving central service and viewer.
if(CORVEL_NATIVE)
  return()
endif()

corvel_add_pytest(remote_host_hostile FILE ${CMAKE_CURRENT_LIST_DIR}/test_host_hostile.py TIMEOUT 900
  WRAP ${CMAKE_SOURCE_DIR}/tools/with-xvfb ARGS -rP PATHS ${CMAKE_CURRENT_LIST_DIR})

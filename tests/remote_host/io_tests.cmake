# The remote host's display and input half: the Windows-free rules (also
# native), and the Windows classes under Wine on a private X display.
set(_io_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/display_layout_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_injector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_capture_test.cpp)
if(CORVEL_NATIVE)
  # The transport that never starts is Windows-free: it gives the recording
  # transport of the tests its base class here too.
  corvel_add_gtest(remote_io_core_test NATIVE
    SOURCES ${_io_core_tests} ${CMAKE_SOURCE_DIR}/remote_host/transport_unavailable.cpp
    LIBS corvel_remote_core)
  return()
endif()

corvel_add_gtest(remote_io_core_test NATIVE
  SOURCES ${_io_core_tests}
  LIBS corvel_remote_core corvel_transport_unavailable)

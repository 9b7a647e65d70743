# The remote host's display and input half: the Windows-free rules (also
# native), and the Windows classes under Wine on a private X display.
set(_io_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/display_layout_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_injector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_duplication_test.cpp)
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

# Windows classes under Wine, with test windows on a private X display.
add_executable(remote_io_windows_test ${CMAKE_CURRENT_LIST_DIR}/io_windows_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/duplication_windows_test.cpp)
target_link_libraries(remote_io_windows_test PRIVATE corvel_remote corvel_transport_unavailable
  GTest::gtest_main)
add_test(NAME ${CORVEL_ARCH}.remote_io_windows_test
         COMMAND ${CMAKE_SOURCE_DIR}/tools/with-xvfb ${CORVEL_WINE_RUN}
                 $<TARGET_FILE:remote_io_windows_test> --gtest_brief=1)
set_tests_properties(${CORVEL_ARCH}.remote_io_windows_test PROPERTIES TIMEOUT 300 LABELS ${CORVEL_ARCH})

# The duplication tests once more on a screen whose rows are not a multiple
# of 64 bytes and whose size is no common default (1366 x 768).
add_test(NAME ${CORVEL_ARCH}.remote_duplication_1366_test
         COMMAND ${CMAKE_COMMAND} -E env XVFB_SCREEN=1366x768x24
                 ${CMAKE_SOURCE_DIR}/tools/with-xvfb ${CORVEL_WINE_RUN}
                 $<TARGET_FILE:remote_io_windows_test> --gtest_brief=1
                 "--gtest_filter=DuplicationFixture.*:Turns/*")
set_tests_properties(${CORVEL_ARCH}.remote_duplication_1366_test PROPERTIES TIMEOUT 300 LABELS ${CORVEL_ARCH})

# The shipped remote host with its engine under Wine, in sessions with headless
# Chromium as the viewer: loopback-only network namespace, private X display.
if(CORVEL_NATIVE OR NOT TARGET corvel_webrtc_engine OR NOT TARGET corvel-remote-host)
  return()
endif()

add_executable(remote-pattern-window ${CMAKE_CURRENT_LIST_DIR}/tools/pattern_window.cpp)
target_link_options(remote-pattern-window PRIVATE -municode)
target_link_libraries(remote-pattern-window PRIVATE user32 gdi32)

add_test(NAME ${CORVEL_ARCH}.remote_wine_webrtc_session
  COMMAND ${CMAKE_SOURCE_DIR}/tools/loopback-netns ${CMAKE_SOURCE_DIR}/tools/with-xvfb
          ${CORVEL_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/test_wine_webrtc_session.py)
set_tests_properties(${CORVEL_ARCH}.remote_wine_webrtc_session PROPERTIES
  TIMEOUT 600 LABELS ${CORVEL_ARCH}
  ENVIRONMENT "CORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};CORVEL_ARCH=${CORVEL_ARCH};CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests:${CMAKE_CURRENT_LIST_DIR}:${CMAKE_SOURCE_DIR}/tests/agent;PYTHONDONTWRITEBYTECODE=1")

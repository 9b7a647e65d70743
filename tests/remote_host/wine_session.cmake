# The shipped remote host with its engine under Wine, in sessions with headless
# Chromium as the viewer: loopback-only network namespace, private X display.
if(CORVEL_NATIVE OR NOT TARGET corvel_webrtc_engine OR NOT TARGET corvel-remote-host)
  return()
endif()

add_executable(remote-pattern-window ${CMAKE_CURRENT_LIST_DIR}/tools/pattern_window.cpp)
target_link_options(remote-pattern-window PRIVATE -municode)
target_link_libraries(remote-pattern-window PRIVATE user32 gdi32)

corvel_add_pytest(remote_wine_webrtc_session FILE ${CMAKE_CURRENT_LIST_DIR}/test_wine_webrtc_session.py
  WRAP ${CMAKE_SOURCE_DIR}/tools/loopback-netns ${CMAKE_SOURCE_DIR}/tools/with-xvfb
  PATHS ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/agent)

# The same through a real TURN relay only: host and viewer in network
# namespaces that reach nothing but the relay's (tools/turn-netns).
corvel_add_pytest(remote_wine_turn_session FILE ${CMAKE_CURRENT_LIST_DIR}/test_wine_turn_session.py
  WRAP ${CMAKE_SOURCE_DIR}/tools/turn-netns host ${CMAKE_SOURCE_DIR}/tools/with-xvfb
  PATHS ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/agent)

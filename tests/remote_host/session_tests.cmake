# The remote host's session half: consent lease, signalling, coordinator,
# start-up and main loop.
corvel_add_gtest(remote_session_core_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_lease_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signal_text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/control_routing_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/host_settings_test.cpp
  LIBS corvel_remote_core corvel_transport_unavailable)

if(CORVEL_NATIVE)
  return()
endif()

# The test variant of the program: the real host around a scripted viewer.
add_library(corvel_scripted_transport STATIC ${CMAKE_SOURCE_DIR}/tests/fakes/viewer/scripted_transport.cpp)
target_include_directories(corvel_scripted_transport PUBLIC ${CMAKE_SOURCE_DIR}/remote_host)
add_executable(corvel-remote-host-scripted ${CMAKE_SOURCE_DIR}/remote_host/main.cpp)
target_link_options(corvel-remote-host-scripted PRIVATE -municode)
target_link_libraries(corvel-remote-host-scripted PRIVATE corvel_remote corvel_scripted_transport)

add_executable(remote-desktop-probe ${CMAKE_CURRENT_LIST_DIR}/tools/desktop_probe.cpp)
target_link_options(remote-desktop-probe PRIVATE -municode)

corvel_add_gtest(remote_coordinator_test CENTRAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coordinator_test.cpp
  LIBS corvel_remote corvel_transport_unavailable)

# Black-box runs of the test variant under Wine on a private X display.
foreach(module host_entry host_session host_loop)
  corvel_add_pytest(remote_${module} FILE ${CMAKE_CURRENT_LIST_DIR}/test_${module}.py
    WRAP ${CMAKE_SOURCE_DIR}/tools/with-xvfb PATHS ${CMAKE_CURRENT_LIST_DIR})
endforeach()

# The remote host's session half: consent lease, signalling, coordinator,
# start-up and main loop.
corvel_add_gtest(remote_session_core_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_lease_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signal_text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/control_routing_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/host_settings_test.cpp
  LIBS corvel_remote_core corvel_transport_unavailable)

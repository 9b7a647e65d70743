# The remote host's session half: consent lease, signalling, coordinator,
# start-up and main loop.
corvel_add_gtest(remote_consent_lease_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_lease_test.cpp
  LIBS corvel_remote_core)

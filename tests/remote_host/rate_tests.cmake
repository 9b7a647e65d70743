# The desktop stream's send-rate controller, against a simulated link.
corvel_add_gtest(remote_rate_controller_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/send_rate_controller_test.cpp
  LIBS corvel_remote_core)

# Reading the viewer's report blocks out of RTCP packets.
corvel_add_gtest(remote_rtcp_report_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtcp_report_test.cpp
  LIBS corvel_remote_core)

# What the retransmission sender keeps and resends.
corvel_add_gtest(remote_retransmission_budget_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/retransmission_budget_test.cpp
  LIBS corvel_remote_core)

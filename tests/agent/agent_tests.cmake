# Black-box tests of agent-service under Wine, plus the Windows-side helpers
# they drive: the stand-in remote host, a tray-like pipe client and a probe.
if(CORVEL_NATIVE)
  corvel_add_gtest(agent_core_test NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_core_test.cpp
    LIBS corvel_agent_core)
  return()
endif()

add_executable(fake-remote-host ${CMAKE_SOURCE_DIR}/tests/fakes/remote_host/fake_remote_host.cpp)
target_link_options(fake-remote-host PRIVATE -municode)
target_link_libraries(fake-remote-host PRIVATE corvel::common shell32)

add_executable(agent-pipe-client ${CMAKE_CURRENT_LIST_DIR}/tools/pipe_client.cpp)
target_link_options(agent-pipe-client PRIVATE -municode)

add_executable(agent-probe ${CMAKE_CURRENT_LIST_DIR}/tools/agent_probe.cpp)
target_link_options(agent-probe PRIVATE -municode)
target_link_libraries(agent-probe PRIVATE corvel::common advapi32)

corvel_add_gtest(agent_core_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_core_test.cpp
  LIBS corvel_agent_core)

set(_agent_test_programs agent-service fake-remote-host agent-pipe-client agent-probe)
foreach(module heartbeat client_session consent remote_host pipes service hostile_central)
  corvel_add_pytest(agent_${module} FILE ${CMAKE_CURRENT_LIST_DIR}/test_${module}.py TIMEOUT 600)
endforeach()
# Its console stop test runs a SERVER agent with discovery, which binds the
# discovery port of the host.
set_tests_properties(${CORVEL_ARCH}.agent_service PROPERTIES RESOURCE_LOCK udp_18947)

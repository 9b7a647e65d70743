# Windows-free rules of the agent (also built natively for the sanitizer run).
add_library(corvel_agent_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core/agent_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/agent_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/pipe_connect.cpp
)
target_include_directories(corvel_agent_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(corvel_agent_core PUBLIC corvel::common_neutral)

if(CORVEL_NATIVE)
  return()
endif()

add_executable(agent-service
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_decisions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipe_io_watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
)
target_link_libraries(agent-service PRIVATE corvel_agent_core corvel::common wtsapi32 userenv advapi32)
target_link_options(agent-service PRIVATE -municode)
if(TARGET corvel_enrollment)
  target_link_libraries(agent-service PRIVATE corvel_enrollment)
  target_compile_definitions(agent-service PRIVATE CORVEL_HAVE_ENROLLMENT=1)
endif()

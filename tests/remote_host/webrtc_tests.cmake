# The WebRTC engine's tests: native only, where the engine is built.
if(CORVEL_NATIVE AND TARGET corvel_webrtc_engine)
  set(_webrtc_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/webrtc)
  # GStreamer keeps its registry and type system for the process's life.
  set(_webrtc_test_env
    "LSAN_OPTIONS=suppressions=${_webrtc_test_dir}/lsan.supp:print_suppressions=0"
    "ASAN_OPTIONS=detect_leaks=1:new_delete_type_mismatch=0"
    "GST_REGISTRY=${CMAKE_BINARY_DIR}/gstreamer-registry.bin"
    "GST_REGISTRY_FORK=no")

  corvel_add_gtest(webrtc_transport_session_test NATIVE TIMEOUT 180
    SOURCES ${_webrtc_test_dir}/transport_session_test.cpp
    LIBS corvel_webrtc_engine)
  set_tests_properties(${CORVEL_ARCH}.webrtc_transport_session_test PROPERTIES ENVIRONMENT "${_webrtc_test_env}")

  corvel_add_gtest(webrtc_transport_parts_test NATIVE
    SOURCES ${_webrtc_test_dir}/transport_parts_test.cpp
    LIBS corvel_webrtc_engine)
  set_tests_properties(${CORVEL_ARCH}.webrtc_transport_parts_test PROPERTIES ENVIRONMENT "${_webrtc_test_env}")

  corvel_add_gtest(webrtc_video_sender_test NATIVE
    SOURCES ${_webrtc_test_dir}/video_sender_test.cpp
    LIBS corvel_webrtc_engine)
  set_tests_properties(${CORVEL_ARCH}.webrtc_video_sender_test PROPERTIES ENVIRONMENT "${_webrtc_test_env}")

  corvel_add_gtest(webrtc_rtcp_feedback_test NATIVE
    SOURCES ${_webrtc_test_dir}/rtcp_feedback_test.cpp
    LIBS corvel_webrtc_engine)
  set_tests_properties(${CORVEL_ARCH}.webrtc_rtcp_feedback_test PROPERTIES ENVIRONMENT "${_webrtc_test_env}")

  corvel_add_gtest(webrtc_transport_impl_test NATIVE TIMEOUT 180
    SOURCES ${_webrtc_test_dir}/transport_impl_test.cpp
    LIBS corvel_webrtc_engine)
  set_tests_properties(${CORVEL_ARCH}.webrtc_transport_impl_test PROPERTIES ENVIRONMENT "${_webrtc_test_env}")
endif()

# The transport against headless Chromium as the viewer, in a network
# namespace with only loopback up.
if(CORVEL_NATIVE AND TARGET corvel_webrtc_engine)
  add_executable(transport_host ${_webrtc_test_dir}/transport_host.cpp)
  target_link_libraries(transport_host PRIVATE corvel_webrtc_engine)
  target_include_directories(transport_host PRIVATE ${_webrtc_test_dir})
  add_test(NAME ${CORVEL_ARCH}.webrtc_browser_session
    COMMAND unshare -n sh -c "ip link set lo up && exec node --test --test-concurrency=1 ${_webrtc_test_dir}/browser_session.test.mjs")
  set_tests_properties(${CORVEL_ARCH}.webrtc_browser_session PROPERTIES
    TIMEOUT 300 LABELS ${CORVEL_ARCH}
    ENVIRONMENT "${_webrtc_test_env};CORVEL_TRANSPORT_HOST=$<TARGET_FILE:transport_host>")

  # The same two through a real TURN relay only (tools/turn-netns).
  add_test(NAME ${CORVEL_ARCH}.webrtc_turn_session
    COMMAND ${CMAKE_SOURCE_DIR}/tools/turn-netns viewer
            node --test --test-concurrency=1 ${_webrtc_test_dir}/turn_session.test.mjs)
  set_tests_properties(${CORVEL_ARCH}.webrtc_turn_session PROPERTIES
    TIMEOUT 300 LABELS ${CORVEL_ARCH}
    ENVIRONMENT "${_webrtc_test_env};CORVEL_TRANSPORT_HOST=$<TARGET_FILE:transport_host>")
endif()

# The same on an impaired link: 2 Mbit/s, 40 ms each way, 2 % loss each way,
# between two network namespaces of the test's own.
if(CORVEL_NATIVE AND TARGET corvel_webrtc_engine)
  add_test(NAME ${CORVEL_ARCH}.webrtc_impaired_link
    COMMAND ${CMAKE_SOURCE_DIR}/tools/impaired-link 250000 40 2
            node --test --test-concurrency=1 ${_webrtc_test_dir}/impaired_link.test.mjs)
  set_tests_properties(${CORVEL_ARCH}.webrtc_impaired_link PROPERTIES
    TIMEOUT 240 LABELS ${CORVEL_ARCH}
    ENVIRONMENT "${_webrtc_test_env};CORVEL_TRANSPORT_HOST=$<TARGET_FILE:transport_host>")

  # 1 Mbit/s, 100 ms each way, 5 % loss, behind a router buffer of 6 s.
  add_test(NAME ${CORVEL_ARCH}.webrtc_impaired_link_deep_queue
    COMMAND ${CMAKE_SOURCE_DIR}/tools/impaired-link 125000 100 5
            node --test --test-concurrency=1 ${_webrtc_test_dir}/impaired_link.test.mjs)
  set_tests_properties(${CORVEL_ARCH}.webrtc_impaired_link_deep_queue PROPERTIES
    TIMEOUT 240 LABELS ${CORVEL_ARCH}
    ENVIRONMENT "${_webrtc_test_env};CORVEL_TRANSPORT_HOST=$<TARGET_FILE:transport_host>;CORVEL_LINK_CASE=deep-queue;CORVEL_LINK_BUFFER_MS=6000")
endif()

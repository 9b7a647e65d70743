# The static GStreamer stack of the Windows builds: one exe with the engine's
# plugins registered by hand, run under Wine with only loopback, and its
# imports limited to Windows' own DLLs.
if(CORVEL_NATIVE)
  return()
endif()
include(CorvelGStreamerMingw)

add_executable(gstreamer_static_test ${CMAKE_CURRENT_LIST_DIR}/gstreamer_static_test.cpp)
target_link_libraries(gstreamer_static_test PRIVATE GTest::gtest_main)
corvel_link_gstreamer_static(gstreamer_static_test
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0
  gstcoreelements gstapp gstvideoconvertscale gstvideotestsrc gstrtp gstrtpmanager
  gstvpx gstudp gstwebrtc gstdtls gstsrtp gstsctp gstnice)
add_test(NAME ${CORVEL_ARCH}.gstreamer_static_test
  COMMAND ${CMAKE_SOURCE_DIR}/tools/loopback-netns ${CORVEL_WINE_RUN}
          $<TARGET_FILE:gstreamer_static_test> --gtest_brief=1)
set_tests_properties(${CORVEL_ARCH}.gstreamer_static_test PROPERTIES TIMEOUT 120 LABELS ${CORVEL_ARCH})

if(CORVEL_MINGW_TRIPLE MATCHES "^x86_64")
  set(CORVEL_WINE_SYSTEM_DLLS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
else()
  set(CORVEL_WINE_SYSTEM_DLLS /usr/lib/i386-linux-gnu/wine/i386-windows)
endif()
# The shipped remote host too, when it carries the engine.
set(_static_exes $<TARGET_FILE:gstreamer_static_test>)
if(TARGET corvel-remote-host AND TARGET corvel_webrtc_engine)
  list(APPEND _static_exes $<TARGET_FILE:corvel-remote-host>)
endif()
add_test(NAME ${CORVEL_ARCH}.gstreamer_static_imports
  COMMAND ${CORVEL_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/system_imports_only.py
          ${CORVEL_MINGW_TRIPLE}-objdump ${CORVEL_WINE_SYSTEM_DLLS} ${_static_exes})
set_tests_properties(${CORVEL_ARCH}.gstreamer_static_imports PROPERTIES LABELS ${CORVEL_ARCH})

# The remote host converts and scales with libyuv's SIMD rows on both
# architectures.
if(TARGET corvel-remote-host AND TARGET corvel_webrtc_engine)
  add_test(NAME ${CORVEL_ARCH}.libyuv_simd_rows
    COMMAND ${CORVEL_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/simd_rows_linked.py
            ${CORVEL_MINGW_TRIPLE}-nm $<TARGET_FILE:corvel-remote-host>)
  set_tests_properties(${CORVEL_ARCH}.libyuv_simd_rows PROPERTIES LABELS ${CORVEL_ARCH})
endif()

# Windows builds: the GStreamer stack cross-built statically from Debian's
# source packages by tools/build-gstreamer-mingw.sh (a no-op once built).
# A prefix given as CORVEL_GSTREAMER_PREFIX is used as it is.
#
# After inclusion CORVEL_GSTREAMER_PREFIX names the stack and pkg-config looks
# only there (its libraries, its static plugins, the mingw zlib).
# corvel_link_gstreamer_static(<target> <pkg-config module>...) compiles and
# links <target> against those modules the static way.

if(NOT CORVEL_GSTREAMER_PREFIX)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/tools/build-gstreamer-mingw.sh ${CORVEL_MINGW_TRIPLE}
    OUTPUT_VARIABLE _corvel_gst_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _corvel_gst_rc)
  if(NOT _corvel_gst_rc EQUAL 0 OR NOT IS_DIRECTORY "${_corvel_gst_prefix}")
    message(FATAL_ERROR "GStreamer for ${CORVEL_MINGW_TRIPLE} could not be built "
                        "(tools/build-gstreamer-mingw.sh ${CORVEL_MINGW_TRIPLE})")
  endif()
  set(CORVEL_GSTREAMER_PREFIX ${_corvel_gst_prefix})
endif()

set(ENV{PKG_CONFIG_LIBDIR}
    "${CORVEL_GSTREAMER_PREFIX}/lib/pkgconfig:${CORVEL_GSTREAMER_PREFIX}/lib/gstreamer-1.0/pkgconfig:/usr/${CORVEL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)

function(corvel_link_gstreamer_static target)
  # pkg-config results are cached by name: a new stack gets new names.
  string(MD5 _stack "${CORVEL_GSTREAMER_PREFIX}")
  string(SUBSTRING ${_stack} 0 8 _stack)
  string(MAKE_C_IDENTIFIER "corvel_gst_${target}_${_stack}" _var)
  pkg_check_modules(${_var} REQUIRED QUIET ${ARGN})
  target_compile_options(${target} PRIVATE ${${_var}_STATIC_CFLAGS})
  # One group: static archives of the stack refer to each other in cycles.
  target_link_libraries(${target} PRIVATE
    -Wl,--start-group ${${_var}_STATIC_LDFLAGS} -Wl,--end-group)
endfunction()

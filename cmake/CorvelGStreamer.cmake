# corvel_find_gstreamer(<found-var>)
#
# Finds the GStreamer WebRTC stack (webrtcbin and its libraries, libnice) and
# libyuv for the target being built and defines the imported targets
# corvel::gstreamer and corvel::libyuv. <found-var> is set TRUE when all of
# them were found.
#
# Native builds use the system's pkg-config files and libyuv. A Windows build
# looks only inside CORVEL_GSTREAMER_PREFIX, a GStreamer built for that
# target: pkg-config with PKG_CONFIG_LIBDIR pointing into the prefix, libyuv
# from the prefix. Without such a prefix nothing is found, and the program
# links the transport that cannot start. CORVEL_GSTREAMER_STATIC takes the
# static link flags and registers the plugins statically.

set(CORVEL_GSTREAMER_PREFIX "" CACHE PATH "Prefix of a GStreamer built for the Windows target")
option(CORVEL_GSTREAMER_STATIC "GStreamer and its plugins are static libraries" OFF)

# The plugins static_plugins.cpp registers, as the static stack names them.
set(CORVEL_GST_STATIC_PLUGIN_MODULES
  gstcoreelements gstapp gstvpx gstrtp gstrtpmanager gstwebrtc gstdtls gstsrtp gstsctp gstnice)

set(_corvel_gst_modules
  gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-video-1.0
  gstreamer-rtp-1.0 gstreamer-base-1.0 gstreamer-1.0 nice)

function(corvel_find_gstreamer found_var)
  set(${found_var} FALSE PARENT_SCOPE)
  if(TARGET corvel::gstreamer AND TARGET corvel::libyuv)
    set(${found_var} TRUE PARENT_SCOPE)
    return()
  endif()
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    return()
  endif()

  set(_yuv_hints)
  set(_modules ${_corvel_gst_modules})
  if(WIN32)
    if(NOT CORVEL_GSTREAMER_PREFIX)
      # The static stack cross-built from Debian's sources (built when missing).
      include(CorvelGStreamerMingw)
      set(CORVEL_GSTREAMER_STATIC ON)
    endif()
    if(NOT CORVEL_GSTREAMER_PREFIX OR NOT EXISTS "${CORVEL_GSTREAMER_PREFIX}/lib/pkgconfig")
      return()
    endif()
    # Only the target's prefix (its libraries and static plugins) and the
    # target's zlib: never the build machine's own .pc files.
    set(ENV{PKG_CONFIG_LIBDIR} "${CORVEL_GSTREAMER_PREFIX}/lib/pkgconfig:${CORVEL_GSTREAMER_PREFIX}/lib/gstreamer-1.0/pkgconfig:/usr/${CORVEL_MINGW_TRIPLE}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(_yuv_hints PATHS "${CORVEL_GSTREAMER_PREFIX}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(CORVEL_GSTREAMER_STATIC)
      list(APPEND _modules ${CORVEL_GST_STATIC_PLUGIN_MODULES})
    endif()
    # Cached results of another stack do not count.
    if(NOT "${CORVEL_GSTREAMER_PREFIX}" STREQUAL "${_CORVEL_GST_CHECKED_PREFIX}")
      unset(__pkg_config_checked_CORVEL_GST CACHE)
      unset(CORVEL_LIBYUV_INCLUDE_DIR CACHE)
      unset(CORVEL_LIBYUV_LIBRARY CACHE)
      set(_CORVEL_GST_CHECKED_PREFIX "${CORVEL_GSTREAMER_PREFIX}" CACHE INTERNAL "")
    endif()
  endif()

  pkg_check_modules(CORVEL_GST QUIET ${_modules})
  if(NOT CORVEL_GST_FOUND)
    return()
  endif()
  find_path(CORVEL_LIBYUV_INCLUDE_DIR libyuv.h ${_yuv_hints} PATH_SUFFIXES include)
  find_library(CORVEL_LIBYUV_LIBRARY NAMES yuv libyuv ${_yuv_hints} PATH_SUFFIXES lib)
  if(NOT CORVEL_LIBYUV_INCLUDE_DIR OR NOT CORVEL_LIBYUV_LIBRARY)
    return()
  endif()

  add_library(corvel::gstreamer INTERFACE IMPORTED GLOBAL)
  target_include_directories(corvel::gstreamer SYSTEM INTERFACE ${CORVEL_GST_INCLUDE_DIRS})
  target_compile_options(corvel::gstreamer INTERFACE ${CORVEL_GST_CFLAGS_OTHER})
  if(CORVEL_GSTREAMER_STATIC)
    # One group: the static archives refer to each other in cycles.
    target_link_libraries(corvel::gstreamer INTERFACE
      -Wl,--start-group ${CORVEL_GST_STATIC_LDFLAGS} -Wl,--end-group)
    target_compile_definitions(corvel::gstreamer INTERFACE GST_STATIC_COMPILATION CORVEL_GST_STATIC_PLUGINS)
  else()
    target_link_libraries(corvel::gstreamer INTERFACE ${CORVEL_GST_LDFLAGS})
  endif()

  add_library(corvel::libyuv UNKNOWN IMPORTED GLOBAL)
  set_target_properties(corvel::libyuv PROPERTIES
    IMPORTED_LOCATION "${CORVEL_LIBYUV_LIBRARY}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${CORVEL_LIBYUV_INCLUDE_DIR}"
    INTERFACE_INCLUDE_DIRECTORIES "${CORVEL_LIBYUV_INCLUDE_DIR}")
  set(${found_var} TRUE PARENT_SCOPE)
endfunction()

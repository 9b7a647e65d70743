# Test registration shared by every subsystem.
#
# corvel_add_gtest(<name> SOURCES ... [LIBS ...] [NATIVE] [WINDOWS_ONLY] [CENTRAL] [TIMEOUT s])
#   A GoogleTest executable. Windows builds run it under Wine in a private
#   prefix; NATIVE also builds it for the host sanitizer build. CENTRAL starts
#   the stand-in central service around it (CORVEL_CENTRAL_HTTP_URL and
#   CORVEL_CENTRAL_HTTPS_URL in the environment).
# corvel_add_pytest(<name> FILE <path> [TIMEOUT s] [WRAP cmd...] [ARGS ...] [PATHS dir...])
#   A black-box pytest module that drives the Windows programs under Wine.
#   WRAP runs pytest inside another command (a private X display, a
#   loopback-only network); ARGS go to pytest; PATHS join PYTHONPATH.

set(CORVEL_PYTHON /usr/bin/python3)
set(CORVEL_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/wine-run)
set(CORVEL_WITH_CENTRAL ${CORVEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/fakes/central/serve.py --exec --)

if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

function(corvel_add_gtest name)
  cmake_parse_arguments(T "NATIVE;WINDOWS_ONLY;CENTRAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(CORVEL_NATIVE AND NOT T_NATIVE)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(CORVEL_NATIVE)
    add_test(NAME ${CORVEL_ARCH}.${name} COMMAND $<TARGET_FILE:${name}> --gtest_brief=1)
  elseif(T_CENTRAL)
    add_test(NAME ${CORVEL_ARCH}.${name}
             COMMAND ${CORVEL_WITH_CENTRAL} ${CORVEL_WINE_RUN} $<TARGET_FILE:${name}> --gtest_brief=1)
  else()
    add_test(NAME ${CORVEL_ARCH}.${name}
             COMMAND ${CORVEL_WINE_RUN} $<TARGET_FILE:${name}> --gtest_brief=1)
  endif()
  set_tests_properties(${CORVEL_ARCH}.${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${CORVEL_ARCH})
endfunction()

function(corvel_add_pytest name)
  cmake_parse_arguments(T "" "FILE;TIMEOUT" "WRAP;ARGS;PATHS" ${ARGN})
  if(CORVEL_NATIVE)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(pythonpath ${CMAKE_SOURCE_DIR}/tests ${T_PATHS})
  string(REPLACE ";" ":" pythonpath "${pythonpath}")
  add_test(NAME ${CORVEL_ARCH}.${name}
           COMMAND ${T_WRAP} ${CORVEL_PYTHON} -m pytest -q ${T_ARGS} -p no:cacheprovider ${T_FILE})
  set_tests_properties(${CORVEL_ARCH}.${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT} LABELS ${CORVEL_ARCH}
    ENVIRONMENT "CORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};CORVEL_ARCH=${CORVEL_ARCH};CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${pythonpath};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# The remote host against a misbehaving central service and viewer.
if(CORVEL_NATIVE)
  return()
endif()

add_test(NAME ${CORVEL_ARCH}.remote_host_hostile
         COMMAND ${CMAKE_SOURCE_DIR}/tools/with-xvfb ${CORVEL_PYTHON} -m pytest -q -rP -p no:cacheprovider
                 ${CMAKE_CURRENT_LIST_DIR}/test_host_hostile.py)
set_tests_properties(${CORVEL_ARCH}.remote_host_hostile PROPERTIES
  TIMEOUT 900 LABELS ${CORVEL_ARCH}
  ENVIRONMENT "CORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};CORVEL_ARCH=${CORVEL_ARCH};CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests:${CMAKE_CURRENT_LIST_DIR};PYTHONDONTWRITEBYTECODE=1")

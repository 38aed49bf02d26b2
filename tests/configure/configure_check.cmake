# cmake -DSOURCE=<dir> -DBINARY=<dir> -DGENERATOR=<name> -DEXPECT=ok|fail -DPATTERN=<regex>
#       -DARGS=<a|b|...> -P configure_check.cmake
# Configures SOURCE into a fresh BINARY with ARGS; passes when the outcome is EXPECT and the
# output matches PATTERN.
file(REMOVE_RECURSE ${BINARY})
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} ${args}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")
# CMake wraps long error lines; match across the breaks.
string(REGEX REPLACE "\n *" " " flat "${output}")
if(EXPECT STREQUAL "ok" AND NOT result EQUAL 0)
  message(FATAL_ERROR "the configure failed (${result}):\n${output}")
endif()
if(EXPECT STREQUAL "fail" AND result EQUAL 0)
  message(FATAL_ERROR "the configure succeeded where it should fail:\n${output}")
endif()
if(NOT flat MATCHES "${PATTERN}")
  message(FATAL_ERROR "the output does not match '${PATTERN}':\n${output}")
endif()
file(REMOVE_RECURSE ${BINARY})

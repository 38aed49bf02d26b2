# orvanta_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>] [NO_RUN])
# One Qt Test executable per unit, run as the test of the same name (NO_RUN: registered by
# orvanta_add_test_run instead). Every test runs on the offscreen platform with a private
# runtime directory and state directory, so widget tests never need a display and never touch the
# user's session or support log.
# ORVANTA_PROJECT_VERSION hands every test the version from project(), the one the programs and
# the package take.
function(orvanta_add_test)
  cmake_parse_arguments(T "NO_RUN" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE ORVANTA_PROJECT_VERSION="${PROJECT_VERSION}")
  if(NOT T_NO_RUN)
    orvanta_add_test_run(NAME ${T_NAME} TARGET ${T_NAME} TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# orvanta_add_test_run(NAME <test> TARGET <executable> [TIMEOUT <seconds>] [ARGS <args...>])
# One run of a test executable (for instance one of its test functions) as a test of its own, so
# that the long parts of one unit run side by side. Qt Test's watchdog gets the whole timeout:
# it is not reliably re-armed between the data rows of one function.
function(orvanta_add_test_run)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_TARGET} ${T_ARGS})
  string(MAKE_C_IDENTIFIER ${T_NAME} dir_name)
  set(runtime_dir ${CMAKE_CURRENT_BINARY_DIR}/xdg-${dir_name})
  file(MAKE_DIRECTORY ${runtime_dir})
  file(CHMOD ${runtime_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(state_dir ${CMAKE_CURRENT_BINARY_DIR}/state-${dir_name})
  # The user's configuration (the remote ports listed there) stays out of the tests too.
  set(config_dir ${CMAKE_CURRENT_BINARY_DIR}/config-${dir_name})
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${runtime_dir};XDG_STATE_HOME=${state_dir};XDG_CONFIG_HOME=${config_dir};QTEST_FUNCTION_TIMEOUT=${T_TIMEOUT}000")
endfunction()

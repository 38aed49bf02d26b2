# orvanta_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# One Qt Test executable per unit. Every test runs on the offscreen platform with a private
# runtime directory and state directory, so widget tests never need a display and never touch the
# user's session or support log.
# ORVANTA_PROJECT_VERSION hands every test the version from project(), the one the programs and
# the package take.
function(orvanta_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE ORVANTA_PROJECT_VERSION="${PROJECT_VERSION}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(runtime_dir ${CMAKE_CURRENT_BINARY_DIR}/xdg-${T_NAME})
  file(MAKE_DIRECTORY ${runtime_dir})
  file(CHMOD ${runtime_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(state_dir ${CMAKE_CURRENT_BINARY_DIR}/state-${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${runtime_dir};XDG_STATE_HOME=${state_dir};QTEST_FUNCTION_TIMEOUT=${T_TIMEOUT}000")
endfunction()

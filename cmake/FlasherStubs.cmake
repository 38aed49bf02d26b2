# Fetches the flasher stub images that the bootloader client uploads to the chip and turns them
# into a generated source file. The images come from the npm package esptool-js 0.7.0; only its
# lib/targets/stub_flasher/<chip>.json files are used. The tarball is pinned by its SHA-256 and
# cached in the build tree, so a re-configure does not fetch it again.
#
# An offline or distribution build hands the tarball in instead:
#   -DORVANTA_STUB_PACKAGE=/path/to/esptool-js-0.7.0.tgz
# It is checked against the same SHA-256. npm is then not needed.
#
# orvanta_flasher_stub_sources(<out_var>) sets <out_var> to the generated .cpp file.

set(ORVANTA_STUB_PACKAGE "" CACHE FILEPATH
    "A local esptool-js-0.7.0.tgz to use instead of fetching it with npm (checked by SHA-256)")
set(ORVANTA_STUB_FETCH_TIMEOUT 90 CACHE STRING
    "Seconds npm may take to fetch the flasher stub package before the configure gives up")

set(ORVANTA_STUB_NPM_SPEC "esptool-js@0.7.0")
set(ORVANTA_STUB_TARBALL_NAME "esptool-js-0.7.0.tgz")
set(ORVANTA_STUB_SHA256 "9c7797cfbcac3a989ab85c52c9daaa65ffc0d538c273a055757b98bb846fdf1f")
set(ORVANTA_STUB_CHIPS esp32 esp32s2 esp32s3 esp32c3 esp32c6)

# How to get the tarball by other means, for the error texts.
set(ORVANTA_STUB_HAND_IN
    "To build without npm, download ${ORVANTA_STUB_TARBALL_NAME} on a machine that can reach "
    "the npm registry (npm pack ${ORVANTA_STUB_NPM_SPEC}, or "
    "https://registry.npmjs.org/esptool-js/-/${ORVANTA_STUB_TARBALL_NAME}) and configure with "
    "-DORVANTA_STUB_PACKAGE=/path/to/${ORVANTA_STUB_TARBALL_NAME}")
string(JOIN "" ORVANTA_STUB_HAND_IN ${ORVANTA_STUB_HAND_IN})

# npm pack into <dep_dir>, bounded by ORVANTA_STUB_FETCH_TIMEOUT. npm's own error text is kept
# (no --silent, which hides it), and a failure says how to hand the tarball in instead. npm's
# retries with back-off are what made an unreachable registry hang for a minute, so it gets one
# short attempt; --prefer-offline lets a filled npm cache answer without the network.
function(_orvanta_fetch_stub_package dep_dir)
  find_program(ORVANTA_NPM npm)
  if(NOT ORVANTA_NPM)
    message(FATAL_ERROR "npm is needed to fetch the flasher stub images (${ORVANTA_STUB_NPM_SPEC}); "
                        "run scripts/install-deps.sh.\n${ORVANTA_STUB_HAND_IN}")
  endif()
  message(STATUS "Fetching flasher stub images from ${ORVANTA_STUB_NPM_SPEC} "
                 "(at most ${ORVANTA_STUB_FETCH_TIMEOUT} s)")
  math(EXPR fetch_ms "${ORVANTA_STUB_FETCH_TIMEOUT} * 1000")
  execute_process(
    COMMAND ${ORVANTA_NPM} pack ${ORVANTA_STUB_NPM_SPEC} --pack-destination ${dep_dir}
            --loglevel=error --no-fund --no-audit --prefer-offline
            --fetch-retries=0 --fetch-timeout=${fetch_ms}
    WORKING_DIRECTORY ${dep_dir}
    TIMEOUT ${ORVANTA_STUB_FETCH_TIMEOUT}
    RESULT_VARIABLE npm_result
    OUTPUT_VARIABLE npm_output
    ERROR_VARIABLE npm_error)
  if(NOT npm_result EQUAL 0 OR NOT EXISTS ${dep_dir}/${ORVANTA_STUB_TARBALL_NAME})
    string(STRIP "${npm_error}" npm_error)
    if(npm_error STREQUAL "")
      set(npm_error "(npm printed no reason)")
    endif()
    message(FATAL_ERROR "npm pack ${ORVANTA_STUB_NPM_SPEC} failed (${npm_result}). npm said:\n"
                        "${npm_error}\n${ORVANTA_STUB_HAND_IN}")
  endif()
endfunction()

function(orvanta_flasher_stub_sources out_var)
  set(dep_dir ${CMAKE_BINARY_DIR}/_deps/flasher-stubs)
  set(tarball ${dep_dir}/${ORVANTA_STUB_TARBALL_NAME})
  file(MAKE_DIRECTORY ${dep_dir})

  if(ORVANTA_STUB_PACKAGE)
    if(NOT EXISTS ${ORVANTA_STUB_PACKAGE} OR IS_DIRECTORY ${ORVANTA_STUB_PACKAGE})
      message(FATAL_ERROR "ORVANTA_STUB_PACKAGE is ${ORVANTA_STUB_PACKAGE}, which is not a file: "
                          "give the path of ${ORVANTA_STUB_TARBALL_NAME}")
    endif()
    file(SHA256 ${ORVANTA_STUB_PACKAGE} hash)
    if(NOT hash STREQUAL ORVANTA_STUB_SHA256)
      message(FATAL_ERROR "ORVANTA_STUB_PACKAGE ${ORVANTA_STUB_PACKAGE} has SHA-256 ${hash}, "
                          "expected ${ORVANTA_STUB_SHA256}: it is not ${ORVANTA_STUB_TARBALL_NAME} "
                          "as published on npm; refusing to build with unverified stub images")
    endif()
    set(tarball ${ORVANTA_STUB_PACKAGE})
  else()
    if(EXISTS ${tarball})
      file(SHA256 ${tarball} cached_hash)
      if(NOT cached_hash STREQUAL ORVANTA_STUB_SHA256)
        file(REMOVE ${tarball})
      endif()
    endif()
    if(NOT EXISTS ${tarball})
      _orvanta_fetch_stub_package(${dep_dir})
    endif()
    file(SHA256 ${tarball} hash)
    if(NOT hash STREQUAL ORVANTA_STUB_SHA256)
      file(REMOVE ${tarball})
      message(FATAL_ERROR "${ORVANTA_STUB_TARBALL_NAME} has SHA-256 ${hash}, expected "
                          "${ORVANTA_STUB_SHA256}: refusing to build with unverified stub images")
    endif()
  endif()

  set(extract_dir ${dep_dir}/extracted)
  set(json_dir ${extract_dir}/package/lib/targets/stub_flasher)
  set(stamp ${extract_dir}/${ORVANTA_STUB_SHA256}.stamp)
  if(NOT EXISTS ${stamp})
    file(REMOVE_RECURSE ${extract_dir})
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${extract_dir}
         PATTERNS "package/lib/targets/stub_flasher/*.json")
    file(TOUCH ${stamp})
  endif()

  set(body "// Generated by cmake/FlasherStubs.cmake from ${ORVANTA_STUB_NPM_SPEC}; do not edit.\n")
  string(APPEND body "#include \"bootloader/connect/flasher_stub.h\"\n\nnamespace orvanta {\nnamespace {\n")
  set(table "")
  foreach(chip IN LISTS ORVANTA_STUB_CHIPS)
    set(json ${json_dir}/${chip}.json)
    if(NOT EXISTS ${json})
      message(FATAL_ERROR "${ORVANTA_STUB_TARBALL_NAME} has no stub image for ${chip}")
    endif()
    file(READ ${json} hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR byte_len "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char ${chip}_json[${byte_len}] = {${bytes}};\n")
    string(APPEND table "    {\"${chip}\", ${chip}_json, sizeof ${chip}_json},\n")
  endforeach()
  string(APPEND body "} // namespace\n\nconst EmbeddedStubJson EMBEDDED_STUB_JSON[] = {\n${table}};\n")
  string(APPEND body "const std::size_t EMBEDDED_STUB_JSON_COUNT = sizeof EMBEDDED_STUB_JSON / sizeof EMBEDDED_STUB_JSON[0];\n")
  string(APPEND body "\n} // namespace orvanta\n")

  set(out ${CMAKE_CURRENT_BINARY_DIR}/flasher_stub_images.cpp)
  file(WRITE ${out}.tmp "${body}")
  configure_file(${out}.tmp ${out} COPYONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

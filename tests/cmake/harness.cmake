# Helpers for suites driven by scripts and Node.js.
set(STREAMHOP_TESTNET ${CMAKE_SOURCE_DIR}/tests/net/testnet)

# Network names must not collide between build trees whose suites run at the same time.
string(SHA1 _streamhop_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_streamhop_tree_hash}" 0 8 STREAMHOP_TREE_ID)

# Environment every harness test gets: where the build and the binary are.
set(STREAMHOP_TEST_ENV
  "STREAMHOP_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "STREAMHOP_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "STREAMHOP_TREE_ID=${STREAMHOP_TREE_ID}")
if(TARGET streamhop)
  list(APPEND STREAMHOP_TEST_ENV "STREAMHOP_BINARY=$<TARGET_FILE:streamhop>")
endif()

# Before any harness test: remove networks that a killed earlier run left behind (those whose
# owner process is gone; fixture networks have none and are replaced by their own setup).
add_test(NAME testnet_gc COMMAND ${STREAMHOP_TESTNET} gc)
set_tests_properties(testnet_gc PROPERTIES FIXTURES_SETUP testnet_gc LABELS "e2e;interop" TIMEOUT 60)

# streamhop_harness_test(NAME COMMAND cmd... [LABELS l...] [TIMEOUT s] [FIXTURES f...]
#                        [RESOURCE_LOCK r...] [RUN_SERIAL] [PROCESSORS n])
# A script-driven test; exit status 77 marks it skipped.
function(streamhop_harness_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;PROCESSORS" "COMMAND;LABELS;FIXTURES;RESOURCE_LOCK" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS e2e)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77 ENVIRONMENT "${STREAMHOP_TEST_ENV}")
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "testnet_gc;${A_FIXTURES}")
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(A_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${A_PROCESSORS})
  endif()
endfunction()

# streamhop_node_test(NAME SCRIPT file [ARGS a...] ...options of streamhop_harness_test)
function(streamhop_node_test name)
  cmake_parse_arguments(A "" "SCRIPT" "ARGS" ${ARGN})
  streamhop_harness_test(${name} COMMAND ${STREAMHOP_NODE} ${A_SCRIPT} ${A_ARGS} ${A_UNPARSED_ARGUMENTS})
endfunction()

# streamhop_testnet_fixture(FIXTURE [PATHS p1,p2] [ARGS up-options...])
# Tests <FIXTURE>_up and <FIXTURE>_down bring a network up before and remove it after every
# test that requires FIXTURE; its name is left in <FIXTURE>_NETWORK. The setup first removes
# what a killed earlier run may have left under the same name.
function(streamhop_testnet_fixture fixture)
  cmake_parse_arguments(A "" "PATHS" "ARGS" ${ARGN})
  if(NOT A_PATHS)
    set(A_PATHS eth0,wlan0)
  endif()
  string(TOLOWER "${fixture}" short)
  string(REGEX REPLACE "[^a-z0-9]+" "-" short "${short}")
  string(SUBSTRING "${short}" 0 24 short)
  set(net "fx-${STREAMHOP_TREE_ID}-${short}")
  add_test(NAME ${fixture}_up COMMAND sh -c
    "n=$1 p=$2; shift 2; \"$0\" down \"$n\" && exec \"$0\" up \"$n\" --paths \"$p\" \"$@\""
    ${STREAMHOP_TESTNET} ${net} ${A_PATHS} ${A_ARGS})
  add_test(NAME ${fixture}_down COMMAND ${STREAMHOP_TESTNET} down ${net})
  set_tests_properties(${fixture}_up PROPERTIES FIXTURES_SETUP ${fixture} FIXTURES_REQUIRED testnet_gc
    LABELS "e2e" TIMEOUT 30)
  set_tests_properties(${fixture}_down PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS "e2e" TIMEOUT 30)
  set(${fixture}_NETWORK ${net} PARENT_SCOPE)
endfunction()

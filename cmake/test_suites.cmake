# Writes the ctest file that runs each test suite of a GoogleTest program as one ctest test.
#   cmake -D TEST_PROGRAM=<program> -D TEST_FILE=<ctest file to write> -P test_suites.cmake
# Every test process pays the start-up of the sanitized program (about a second of CPU), so one
# process per suite instead of one per test saves most of that; tests of one suite share a fixture
# style and run well in one process.
execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} --gtest_list_tests failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suite lines stand at the start of the line and end with a dot; test names are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT 600)\n")
  endif()
endforeach()
file(WRITE "${TEST_FILE}" "${script}")

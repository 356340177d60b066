# Run by CTest before the tests (see qv_discover_suites in QvHelpers.cmake):
# lists the tests of TEST_EXECUTABLE and writes CTEST_FILE with one CTest
# test per GoogleTest suite, named "<TEST_LABEL>.<suite>", that runs the
# suite's tests in one process. Variables: TEST_EXECUTABLE, TEST_LABEL,
# TEST_WORKING_DIR, TEST_PROPERTIES (a list of property/value pairs),
# TEST_DISCOVERY_TIMEOUT, CTEST_FILE.
function(qv_write_suite_tests)
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT ${TEST_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE _listing
    ERROR_VARIABLE _errors
    RESULT_VARIABLE _result)
  set(_content "")
  if(NOT _result EQUAL 0)
    # A program that cannot list its tests is one failing test, not none.
    string(REPLACE "\n" " " _why "${_result}: ${_errors}")
    string(APPEND _content
      "add_test([==[${TEST_LABEL}.LIST_FAILED]==] ${CMAKE_COMMAND} -E false)\n"
      "set_tests_properties([==[${TEST_LABEL}.LIST_FAILED]==] PROPERTIES LABELS [==[${TEST_LABEL}]==])\n"
      "message(WARNING [==[${TEST_EXECUTABLE} --gtest_list_tests failed with ${_why}]==])\n")
    file(WRITE "${CTEST_FILE}" "${_content}")
    return()
  endif()
  string(REPLACE ";" "\\;" _listing "${_listing}")
  string(REPLACE "\n" ";" _lines "${_listing}")
  foreach(_line IN LISTS _lines)
    # A suite line starts at the left margin and ends in "." (a typed or
    # parameterised suite's line then has "  # TypeParam = ...").
    if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(_suite "${CMAKE_MATCH_1}")
      set(_name "${TEST_LABEL}.${_suite}")
      string(APPEND _content
        "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]")
      foreach(_p IN LISTS TEST_PROPERTIES)
        string(APPEND _content " [==[${_p}]==]")
      endforeach()
      string(APPEND _content ")\n")
    endif()
  endforeach()
  file(WRITE "${CTEST_FILE}" "${_content}")
endfunction()

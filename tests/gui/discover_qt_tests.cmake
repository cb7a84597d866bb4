# Lists the test functions of one Qt Test executable and writes one add_test per function.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${TEST_EXECUTABLE} -functions
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} -functions failed: ${result}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    set(function "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test(\"${TEST_PREFIX}${function}\" \"${TEST_EXECUTABLE}\" \"${function}\")\n"
      "set_tests_properties(\"${TEST_PREFIX}${function}\" PROPERTIES "
      "ENVIRONMENT \"QT_QPA_PLATFORM=offscreen\" TIMEOUT 120)\n")
  endif()
endforeach()
file(WRITE ${CTEST_FILE} "${content}")

# The manual page must format without a single warning.
#   cmake -DPAGE=... -P manpage_check.cmake
find_program(GROFF groff)
if(NOT GROFF)
  # The test's SKIP_REGULAR_EXPRESSION matches this line.
  message("groff is not installed")
  return()
endif()
execute_process(COMMAND "${GROFF}" -man -ww -z "${PAGE}" RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "groff reports:\n${output}")
endif()

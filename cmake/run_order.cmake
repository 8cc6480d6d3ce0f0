# The list of the code a run executes names input sections of this
# compiler's and this glibc's objects: made with others, it still links,
# but lays the code out only in part. Says so in one line.
function(drevik_check_run_order list)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  file(STRINGS ${list} made REGEX "^/\\* made with: " LIMIT_COUNT 1)
  execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "glibc " "" libc "${libc}")
  set(here "/* made with: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} glibc ${libc} */")
  if(NOT made STREQUAL here)
    string(REGEX REPLACE "^/\\* made with: (.*) \\*/$" "\\1" made "${made}")
    message(STATUS "drevik: ${list} was made with ${made}, not "
      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} glibc ${libc}: the command's code "
      "is laid out only in part until scripts/run-order.sh makes the list anew")
  endif()
endfunction()

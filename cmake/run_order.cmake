# The list of the code a run executes names input sections of one
# compiler's and one glibc's objects, which its second line names: made
# with others, it still links, but lays the code out only in part.
#
# drevik_run_order(SETTING): the list for the static Release command, in
# DREVIK_RUN_ORDER_LIST (empty for none), and in DREVIK_RUN_ORDER_NOTE the
# one line, also shown here, that says why this build's code is not laid
# out in full (empty when it is). SETTING "auto" takes the list in
# cmd/drevik/ made with this compiler and glibc; a path takes that list;
# empty takes none.
function(drevik_run_order setting)
  set(list "")
  set(note "")
  execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "glibc " "" libc "${libc}")
  set(here "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} glibc ${libc}")
  if(setting STREQUAL "auto")
    file(GLOB lists ${PROJECT_SOURCE_DIR}/cmd/drevik/run_order*.ld)
    foreach(candidate ${lists})
      file(STRINGS ${candidate} made REGEX "^/\\* made with: " LIMIT_COUNT 1)
      if(made STREQUAL "/* made with: ${here} */")
        set(list ${candidate})
      endif()
    endforeach()
    if(NOT list)
      set(note "drevik: no list of the code a run executes was made with ${here}, so the \
command's code is not laid out as a run executes it (scripts/run-order.sh makes one)")
    endif()
  elseif(setting)
    set(list ${setting})
    file(STRINGS ${list} made REGEX "^/\\* made with: " LIMIT_COUNT 1)
    if(NOT made STREQUAL "/* made with: ${here} */")
      string(REGEX REPLACE "^/\\* made with: (.*) \\*/$" "\\1" made "${made}")
      set(note "drevik: ${list} was made with ${made}, not ${here}, so the command's code is \
laid out only in part (scripts/run-order.sh makes a list for it)")
    endif()
  endif()
  if(note AND CMAKE_BUILD_TYPE STREQUAL "Release")
    message(STATUS "${note}")
  endif()
  # For bench/run.sh, which reads it from the cache.
  set(DREVIK_RUN_ORDER_USED "${list}" CACHE INTERNAL "The list the Release command is linked with")
  set(DREVIK_RUN_ORDER_LIST "${list}" PARENT_SCOPE)
  set(DREVIK_RUN_ORDER_NOTE "${note}" PARENT_SCOPE)
endfunction()

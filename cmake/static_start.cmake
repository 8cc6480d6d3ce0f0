# drevik_static_start_files(TARGET): links the static Release TARGET with
# the start file of a program that is not static. That of a static one
# (crtbeginT.o) registers the program's unwind tables at start-up, and the
# libgcc of GCC 13 and later sorts them there, reading every one of them,
# which costs a run of the command far more than the rest of its work.
# crtbegin.o registers nothing, and the unwinder then finds the tables
# through .eh_frame_hdr, as in a static-pie, by glibc's dl_iterate_phdr,
# which a static program has too. The compiler driver is
# left to lay out the link as for any static program: a folder of its own
# holds crtbeginT.o as that file, and -B has the driver look there first.
# Where the compiler names no crtbegin.o, the target keeps its own.
function(drevik_static_start_files target)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbegin.o
    OUTPUT_VARIABLE crtbegin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT IS_ABSOLUTE "${crtbegin}" OR NOT EXISTS "${crtbegin}")
    return()
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/static-start)
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${crtbegin} ${folder}/crtbeginT.o SYMBOLIC)
  target_link_options(${target} PRIVATE "$<$<CONFIG:Release>:-B${folder}/;-Wl,--eh-frame-hdr>")
endfunction()

# Read by cpack for each generator: what goes into which package.
if(CPACK_GENERATOR STREQUAL "DEB")
  # drevik (the command) and libdrevik-dev (the rest), each with its
  # copyright and changelog.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool tool-debian dev dev-debian)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME drevik)
  set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS protobuf-compiler)
  set(CPACK_DEBIAN_COMMAND_PACKAGE_RECOMMENDS "protoc-gen-go, protoc-gen-go-grpc, libprotobuf-dev")
  set(CPACK_DEBIAN_COMMAND_DESCRIPTION
"run protoc with the Go and Go gRPC plug-ins on service.proto
drevik regenerates the Go and Go gRPC code of a Protocol Buffers schema,
service.proto, with one run of protoc and its two Go plug-ins, for Go
developers who do it by hand, from go generate or from a build step.
It is silent when all is well; when protoc fails it replays protoc's
messages and says what to do next, and its exit status tells a build
what happened.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdrevik-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS protobuf-compiler)
  # The static library calls into the glibc it was built with (Debian
  # 13's into symbols that Debian 12's lacks), so it links only with that
  # glibc or a later one; and with the C++ standard library it was built
  # with (cmake/install.cmake). Without a Depends, cpack would also say
  # "the package will have no dependencies", as if of drevik's.
  execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE glibc
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^glibc " "" glibc "${glibc}")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libc6-dev (>= ${glibc})${CPACK_DREVIK_DEV_CXX_DEPENDS}")
  # 1.0.0's drevik package held these files.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS "drevik (<< 2.0.0)")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "drevik (<< 2.0.0)")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"C++ library that runs protoc on service.proto - development files
The drevik library lets a C++20 program regenerate the Go and Go gRPC
code of a Protocol Buffers schema, service.proto, in a folder of its
choosing, with one run of protoc, and hands back what went wrong as a
value. It is safe from several threads and leaves its host's signals,
descriptors and working directory alone.
.
This package holds the header, the static library, the CMake package and
the pkg-config file.")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # The static command alone, for any Linux on x86-64.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool license)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_PACKAGE_FILE_NAME drevik-${CPACK_PACKAGE_VERSION}-linux-x86_64)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

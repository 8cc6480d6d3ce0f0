# Installs the command with its man page, and the library with its
# header, CMake package and pkg-config file; packs them as two Debian
# packages (drevik, libdrevik-dev) and as a tarball of the static command.
# The version comes from project(), and CHANGELOG.md must agree.

# The multiarch folder wherever the platform has one, /usr/local too, so
# that one layout serves the Debian package and any --prefix.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
    "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CPACK_PACKAGE_CONTACT "drevik developers <maintainers@users.noreply.c-seed-676d20a1.example>")
set(DREVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/drevik)
set(DREVIK_PACKAGING ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${DREVIK_PACKAGING})

# The command.
if(DREVIK_TOOL)
  install(TARGETS drevik-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
string(TIMESTAMP DREVIK_MAN_DATE "%Y-%m-%d" UTC)
configure_file(doc/drevik.1.in ${CMAKE_CURRENT_BINARY_DIR}/drevik.1 @ONLY)

# Compressed without a name or time in the header, as Debian wants it.
function(drevik_gzip in out)
  execute_process(COMMAND gzip -9 -n -c ${in} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
drevik_gzip(${CMAKE_CURRENT_BINARY_DIR}/drevik.1 ${DREVIK_PACKAGING}/drevik.1.gz)
install(FILES ${DREVIK_PACKAGING}/drevik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT tool)

# The library.
install(TARGETS drevik EXPORT drevikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT drevikTargets NAMESPACE drevik:: DESTINATION ${DREVIK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/drevikConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/drevikConfig.cmake
  INSTALL_DESTINATION ${DREVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/drevikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/drevikConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/drevikConfigVersion.cmake
  DESTINATION ${DREVIK_CMAKE_DIR} COMPONENT dev)

# What a call does to its host, beside the header; the Debian package
# keeps it with its own copyright file instead.
install(FILES doc/library.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev-doc)
install(FILES doc/library.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdrevik-dev
  COMPONENT dev-debian EXCLUDE_FROM_ALL)

# pkg-config: paths from the file's own folder, so that it holds wherever
# the tree is installed.
set(DREVIK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH DREVIK_PC_TO_PREFIX /root/${DREVIK_PC_DIR} /root)
file(RELATIVE_PATH DREVIK_PC_TO_LIBDIR /root/${DREVIK_PC_DIR} /root/${CMAKE_INSTALL_LIBDIR})
configure_file(cmake/drevik.pc.in ${DREVIK_PACKAGING}/drevik.pc @ONLY)
install(FILES ${DREVIK_PACKAGING}/drevik.pc DESTINATION ${DREVIK_PC_DIR} COMPONENT dev)

# What Debian's packages hold besides: the copyright, the changelog, and
# the reason the command is static. Only the packages lay them, never a
# plain `cmake --install`.
include(cmake/debian_changelog.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
drevik_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION}
  ${DREVIK_PACKAGING}/changelog)
drevik_gzip(${DREVIK_PACKAGING}/changelog ${DREVIK_PACKAGING}/changelog.gz)
foreach(package drevik libdrevik-dev)
  set(component tool-debian)
  if(package STREQUAL libdrevik-dev)
    set(component dev-debian)
  endif()
  install(FILES packaging/copyright ${DREVIK_PACKAGING}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES packaging/drevik.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME drevik COMPONENT tool-debian EXCLUDE_FROM_ALL)
# The licence, for an install and the tarball; Debian's packages point at
# the one the system has from their copyright file.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# What a program needs to link libdrevik.a, besides the C library's
# development files (cmake/cpack_options.cmake): the C++ standard library
# of the compiler that built it, or a later one.
set(CPACK_DREVIK_DEV_CXX_DEPENDS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(CPACK_DREVIK_DEV_CXX_DEPENDS ", libstdc++-${gcc_major}-dev | libstdc++-dev")
endif()

set(CPACK_PACKAGE_NAME drevik)
set(CPACK_PACKAGE_VENDOR "drevik developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)

include(CPack)

cpack_add_component_group(command)
cpack_add_component_group(development)
cpack_add_component(tool GROUP command)
cpack_add_component(tool-debian GROUP command)
cpack_add_component(dev GROUP development)
cpack_add_component(dev-debian GROUP development)
cpack_add_component(dev-doc GROUP development)
cpack_add_component(license)

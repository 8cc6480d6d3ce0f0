# Installs the command, the library with its CMake package and the man
# page, and packs them as a .deb. The version comes from project().
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DREVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/drevik)

install(TARGETS drevik EXPORT drevikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS drevik-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT drevikTargets NAMESPACE drevik:: DESTINATION ${DREVIK_CMAKE_DIR})

configure_package_config_file(cmake/drevikConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/drevikConfig.cmake
  INSTALL_DESTINATION ${DREVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/drevikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/drevikConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/drevikConfigVersion.cmake
  DESTINATION ${DREVIK_CMAKE_DIR})

string(TIMESTAMP DREVIK_MAN_DATE "%Y-%m-%d" UTC)
configure_file(doc/drevik.1.in ${CMAKE_CURRENT_BINARY_DIR}/drevik.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/drevik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME drevik)
set(CPACK_PACKAGE_VENDOR "drevik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run protoc with the Go and Go gRPC plug-ins on service.proto")
set(CPACK_PACKAGE_CONTACT "drevik developers <maintainers@users.noreply.c-seed-676d20a1.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS protobuf-compiler)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "protoc-gen-go, protoc-gen-go-grpc")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)

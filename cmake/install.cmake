# What `cmake --install` puts where.
#
# Component "tools": the two programs, their manual pages, bash completion, the README and
# the licence. Component "development": the machine model as a static library with its
# headers, a CMake package (find_package(vm7400sim), target vm7400sim::vm7400sim) and a
# pkg-config file. Both are relocatable: `cmake --install build/release --prefix DIR`
# works for any DIR.
include(CMakePackageConfigHelpers)

install(TARGETS vm7400init vm7400img
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES man/vm7400init.1 man/vm7400img.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
# bash-completion loads a command's completion from a file named after the command.
install(FILES completions/vm7400init completions/vm7400img
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

set(VM7400SIM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vm7400sim)
install(TARGETS vm7400files vm7400drive vm7400sim EXPORT vm7400simTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm7400sim COMPONENT development)
install(EXPORT vm7400simTargets NAMESPACE vm7400sim::
  DESTINATION ${VM7400SIM_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/vm7400simConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vm7400simConfig.cmake
  INSTALL_DESTINATION ${VM7400SIM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vm7400simConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vm7400simConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vm7400simConfigVersion.cmake
  DESTINATION ${VM7400SIM_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so the file stays right
# wherever the tree is installed.
set(VM7400SIM_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
string(REGEX REPLACE "[^/]+" ".." VM7400SIM_PC_UP "${VM7400SIM_PC_DIR}")
set(VM7400SIM_PC_LIBS "")
if(VM7400_SANITIZE)
  set(VM7400SIM_PC_LIBS " -fsanitize=address,undefined")
endif()
if(VM7400_COVERAGE)
  string(APPEND VM7400SIM_PC_LIBS " --coverage")
endif()
configure_file(cmake/vm7400sim.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vm7400sim.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vm7400sim.pc
  DESTINATION ${VM7400SIM_PC_DIR} COMPONENT development)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvm7400sim-dev
  COMPONENT development)

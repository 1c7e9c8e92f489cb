# What `cmake --install` puts where.
#
# Component "tools": the two programs, their manual pages, bash completion, the README,
# the copyright file and the changelog. Component "development": the machine model as a
# static library with its headers, a CMake package (find_package(vm7400sim), target
# vm7400sim::vm7400sim) and a pkg-config file. Component "nbdkit" (where the plugin is
# built): nbdkit-vm7400-plugin in nbdkit's plugin directory, below the prefix as nbdkit has
# it below its own, its manual page, copyright file and changelog.
# `cmake --install build/release --prefix DIR`
# works for any DIR.
include(CMakePackageConfigHelpers)

set(VM7400_MAINTAINER "vm7400init developers <maintainers@vm7400init.invalid>"
  CACHE STRING "The Maintainer field of the Debian packages and their changelog's signer")

install(TARGETS vm7400init vm7400img
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# Manual pages and the changelog go in compressed, as Debian keeps them (gzip -9n: no name
# or time in the header, so the same sources give the same bytes).
find_program(VM7400_GZIP gzip REQUIRED)
set(VM7400_DEBIAN ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian)
configure_file(${VM7400_DEBIAN}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(VM7400_COMPRESSED "")
foreach(source man/vm7400init.1 man/vm7400img.1 man/nbdkit-vm7400-plugin.1
    ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/compressed
    COMMAND ${VM7400_GZIP} -9n -c ${source} > ${compressed}
    DEPENDS ${source} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} VERBATIM)
  list(APPEND VM7400_COMPRESSED ${compressed})
endforeach()
add_custom_target(vm7400compressed ALL DEPENDS ${VM7400_COMPRESSED})
set(VM7400_COMPRESSED_DIR ${CMAKE_CURRENT_BINARY_DIR}/compressed)
install(FILES ${VM7400_COMPRESSED_DIR}/vm7400init.1.gz ${VM7400_COMPRESSED_DIR}/vm7400img.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
# bash-completion loads a command's completion from a file named after the command.
install(FILES completions/vm7400init completions/vm7400img
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
# Each package's documents: the licence as a Debian copyright file, the changelog.
install(FILES README.md ${VM7400_DEBIAN}/copyright ${VM7400_COMPRESSED_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
install(FILES ${VM7400_DEBIAN}/vm7400init.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vm7400init COMPONENT tools)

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

# pkg-config: the paths relative to ${prefix}, as Debian's own .pc files give them, with
# the prefix the tree is installed to (written at install time, so `cmake --install
# --prefix DIR` and the packages' /usr both get their own).
set(VM7400SIM_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VM7400SIM_PC_LIBS "")
if(VM7400_SANITIZE)
  set(VM7400SIM_PC_LIBS " -fsanitize=address,undefined")
endif()
if(VM7400_COVERAGE)
  string(APPEND VM7400SIM_PC_LIBS " --coverage")
endif()
set(prefix @prefix@) # filled in by the install
configure_file(cmake/vm7400sim.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vm7400sim.pc.in @ONLY)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/vm7400sim.pc.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/installed/vm7400sim.pc\" @ONLY)
  file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/installed/vm7400sim.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VM7400SIM_PC_DIR}\")"
  COMPONENT development)
install(FILES ${VM7400_DEBIAN}/copyright ${VM7400_COMPRESSED_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvm7400sim-dev COMPONENT development)

if(TARGET nbdkit-vm7400-plugin)
  install(TARGETS nbdkit-vm7400-plugin
    LIBRARY DESTINATION ${VM7400_NBDKIT_PLUGINDIR} COMPONENT nbdkit)
  install(FILES ${VM7400_COMPRESSED_DIR}/nbdkit-vm7400-plugin.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT nbdkit)
  install(FILES ${VM7400_DEBIAN}/copyright ${VM7400_COMPRESSED_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nbdkit-plugin-vm7400 COMPONENT nbdkit)
endif()

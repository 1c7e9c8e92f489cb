# The browser edition, with Debian's emscripten (the `web` preset): a static site in
# ${CMAKE_BINARY_DIR}/site with the page, its worker, the utility as a WebAssembly module
# (vm7400web.js and vm7400web.wasm) and xterm.js, installed from the npm registry at the
# version pinned in src/programs/web/package-lock.json. Nothing is fetched at run time.
set(VM7400_WEB_SOURCE ${PROJECT_SOURCE_DIR}/src/programs/web)
set(VM7400_WEB_SITE ${CMAKE_BINARY_DIR}/site)

add_executable(vm7400web
  ${VM7400_UTILITY_SOURCES}
  ${VM7400_SEAM_SOURCES}
  ${VM7400_UNIT_SOURCES}
  src/programs/web/web_console.cpp
  src/programs/web/web_files.cpp
  src/programs/web/web_main.cpp
  src/programs/web/web_memcmp.cpp
)
set_source_files_properties(src/programs/web/web_memcmp.cpp PROPERTIES
  COMPILE_OPTIONS "-fno-builtin-memcmp;-fno-builtin-bcmp")
target_include_directories(vm7400web PRIVATE src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(vm7400web PRIVATE vm7400sim)
target_compile_options(vm7400web PRIVATE ${VM7400_WARNINGS})
# A worker's module: no run at load (the worker calls vm7400_web_run), the runtime kept
# after each run, memory that grows with the drives kept in its file system.
target_link_options(vm7400web PRIVATE
  -sENVIRONMENT=worker -sINVOKE_RUN=0 -sEXIT_RUNTIME=0 -sALLOW_MEMORY_GROWTH=1
  -sFORCE_FILESYSTEM=1 "-sEXPORTED_FUNCTIONS=['_main','_vm7400_web_run','_vm7400_web_busy_ms','_vm7400_files_partitions','_vm7400_files_list','_vm7400_files_get','_vm7400_files_put','_vm7400_files_remove','_vm7400_files_mkdir','_vm7400_files_export']"
  "-sEXPORTED_RUNTIME_METHODS=['FS','ccall']")
set_target_properties(vm7400web PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VM7400_WEB_SITE})

foreach(file index.html main.js worker.js style.css favicon.svg)
  configure_file(${VM7400_WEB_SOURCE}/site/${file} ${VM7400_WEB_SITE}/${file} COPYONLY)
endforeach()

find_program(VM7400_NPM npm REQUIRED)
set(VM7400_WEB_NPM ${CMAKE_BINARY_DIR}/npm)
add_custom_command(
  OUTPUT ${VM7400_WEB_SITE}/xterm/xterm.js ${VM7400_WEB_SITE}/xterm/xterm.css
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VM7400_WEB_NPM}
  COMMAND ${CMAKE_COMMAND} -E copy ${VM7400_WEB_SOURCE}/package.json
          ${VM7400_WEB_SOURCE}/package-lock.json ${VM7400_WEB_NPM}
  COMMAND ${VM7400_NPM} ci --prefix ${VM7400_WEB_NPM} --ignore-scripts --no-audit --no-fund
          --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E copy ${VM7400_WEB_NPM}/node_modules/@xterm/xterm/lib/xterm.js
          ${VM7400_WEB_SITE}/xterm/xterm.js
  COMMAND ${CMAKE_COMMAND} -E copy ${VM7400_WEB_NPM}/node_modules/@xterm/xterm/css/xterm.css
          ${VM7400_WEB_SITE}/xterm/xterm.css
  DEPENDS ${VM7400_WEB_SOURCE}/package.json ${VM7400_WEB_SOURCE}/package-lock.json
  COMMENT "Installing xterm.js from the npm registry")
add_custom_target(vm7400web_terminal ALL
  DEPENDS ${VM7400_WEB_SITE}/xterm/xterm.js ${VM7400_WEB_SITE}/xterm/xterm.css)

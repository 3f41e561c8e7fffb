# The shell's own code: start-up, setup routine, dispatcher and the command
# groups, and the executable brimo-vendra.
pkg_check_modules(SHELL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

add_library(brimo_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp)
target_include_directories(brimo_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brimo_shell PUBLIC
  weft brimo_context weburl brimo_scripts brimo_os brimo_settings brimo_tandem brimo_signin
  brimo_startup brimo_speech brimo_routing brimo_update
  PRIVATE PkgConfig::SHELL_WEBKIT)

add_executable(brimo-vendra ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(brimo-vendra PRIVATE brimo_shell)

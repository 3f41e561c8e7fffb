# Update commands: installer download in chunks, signature check, start.
find_package(Threads REQUIRED)
add_library(brimo_update STATIC ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
target_include_directories(brimo_update PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brimo_update PUBLIC brimo_os PRIVATE brimo_codesign Threads::Threads)

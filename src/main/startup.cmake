# Start-up values: panel address, localized title, boot language, the
# environment defaults and the context thread.
find_package(Threads REQUIRED)
add_library(brimo_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_include_directories(brimo_startup PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brimo_startup PUBLIC brimo_os brimo_unicode brimo_settings weburl Threads::Threads)

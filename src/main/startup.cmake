# Start-up values: panel address, localized title, boot language.
add_library(brimo_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_include_directories(brimo_startup PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brimo_startup PUBLIC brimo_os brimo_unicode brimo_settings weburl)

# Unicode helpers shared by the shell's command groups.
add_library(brimo_unicode STATIC ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp)
target_include_directories(brimo_unicode PUBLIC ${CMAKE_CURRENT_LIST_DIR})

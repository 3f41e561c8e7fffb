# Routing of the shell's own page commands by name.
add_library(brimo_routing STATIC ${CMAKE_CURRENT_LIST_DIR}/routing.cpp)
target_include_directories(brimo_routing PUBLIC ${CMAKE_CURRENT_LIST_DIR})

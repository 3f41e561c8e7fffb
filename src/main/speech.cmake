# Speech commands: tts_speak, tts_stop, tts_available over spd-say.
add_library(brimo_speech STATIC ${CMAKE_CURRENT_LIST_DIR}/speech.cpp)
target_include_directories(brimo_speech PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brimo_speech PUBLIC brimo_os brimo_unicode)

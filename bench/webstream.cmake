# webstream_bench: the streaming output holding 10, 100 and 1000 listeners,
# beside Icecast. Included by bench/CMakeLists.txt after player.cmake.
add_executable(webstream_bench ${CMAKE_CURRENT_LIST_DIR}/webstream_bench.cpp)
target_link_libraries(webstream_bench PRIVATE bench_process broadcast)

# icecast_bench: the CPU of the Icecast source beside ffmpeg sending the same
# tone to the same Icecast.
add_executable(icecast_bench ${CMAKE_CURRENT_LIST_DIR}/icecast_bench.cpp
                             ${CMAKE_SOURCE_DIR}/tests/broadcast/icecast_server.cpp)
target_link_libraries(icecast_bench PRIVATE bench_process broadcast broadcast_test_support
                      test_support)

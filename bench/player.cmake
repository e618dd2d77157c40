# player_bench: the player program's start-up, idle and playing costs beside
# mpv; soak_bench: the player playing for minutes through connection cuts.
# player_probe is loaded into the player with LD_PRELOAD to see its main
# window and to press Play; player_process runs it so. Included by
# bench/CMakeLists.txt.
add_library(player_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/player_probe.cpp)
target_link_libraries(player_probe PRIVATE Qt6::Widgets Qt6::Test)

add_library(player_process STATIC ${CMAKE_CURRENT_LIST_DIR}/player_process.cpp)
target_link_libraries(player_process PUBLIC bench_process)
target_compile_definitions(player_process PRIVATE
    VELOTUNE_PLAYER_PATH="$<TARGET_FILE:velotune>"
    VELOTUNE_PROBE_PATH="$<TARGET_FILE:player_probe>")
add_dependencies(player_process velotune player_probe)

add_executable(player_bench ${CMAKE_CURRENT_LIST_DIR}/player_bench.cpp)
target_link_libraries(player_bench PRIVATE player_process radio_support velotune_version)

add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
target_link_libraries(soak_bench PRIVATE player_process radio_support)

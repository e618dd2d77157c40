# dsp_bench: the signal units' costs on the output thread, the writer thread
# and, for the levelling's measure, the decode thread beside the decoding.
add_executable(dsp_bench dsp_bench.cpp)
target_link_libraries(dsp_bench
    PRIVATE audio audio_dsp ffmpeg_holders radio_support bench_process benchmark::benchmark
            PkgConfig::FFMPEG
)

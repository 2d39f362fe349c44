# The platform-free code with the host's own compiler: unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the benchmarks.

set(KLANG_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)

# Files and pipes through POSIX stdio: for native tools and tests only.
set(HOST_NATIVE_SOURCES host/audio/stdio_file.cpp)

add_library(klang_core_checked STATIC ${KLANG_CORE_SOURCES} ${HOST_CORE_SOURCES} ${HOST_NATIVE_SOURCES})
klang_target(klang_core_checked)
target_compile_options(klang_core_checked PUBLIC ${KLANG_SANITIZE})
target_link_options(klang_core_checked PUBLIC ${KLANG_SANITIZE})

add_executable(native_tests
  tests/native/sample_word_test.cpp
  tests/native/attenuate_test.cpp
  tests/native/validation_test.cpp
  tests/native/wav_reader_test.cpp
  tests/native/wav_writer_test.cpp
  tests/native/wav_codecs_test.cpp
  tests/native/stdio_file_test.cpp
  tests/native/pe_image_test.cpp
  tests/native/signal_test.cpp
  tests/native/rms_level_test.cpp
  tests/native/state_script_test.cpp
  tests/native/level_timeline_test.cpp
  tests/native/grabber_test.cpp
  tests/native/validate_test.cpp
  tests/native/frame_flow_test.cpp
)
klang_target(native_tests)
target_link_libraries(native_tests PRIVATE klang_core_checked GTest::gtest_main)
gtest_discover_tests(native_tests DISCOVERY_MODE PRE_TEST)

add_library(klang_shots_checked STATIC ${SHOTS_CORE_SOURCES})
klang_target(klang_shots_checked)
target_include_directories(klang_shots_checked PRIVATE ${STB_INCLUDE_DIR})
target_compile_options(klang_shots_checked PUBLIC ${KLANG_SANITIZE})
target_link_options(klang_shots_checked PUBLIC ${KLANG_SANITIZE})
target_link_libraries(klang_shots_checked PUBLIC klang_core_checked)
target_sources(native_tests PRIVATE tests/native/shots_test.cpp)
target_link_libraries(native_tests PRIVATE klang_shots_checked)

# Real readers (sox, libsndfile, ffmpeg) open what the streaming writer
# makes of inputs in several formats, through files and pipes.
add_executable(wav_copy tests/readers/wav_copy.cpp)
klang_target(wav_copy)
target_link_libraries(wav_copy PRIVATE klang_core_checked)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME WavStreamReaders.SoxLibsndfileAndFfmpegReadWhatTheWriterMakes
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/readers/wav_stream_readers_test.py $<TARGET_FILE:wav_copy>)

# Code shared between threads, under ThreadSanitizer (which cannot be
# combined with AddressSanitizer, hence a program of its own).
set(KLANG_TSAN -fsanitize=thread -fno-omit-frame-pointer)
add_executable(native_tsan_tests tests/native/counted_lock_test.cpp)
klang_target(native_tsan_tests)
target_compile_options(native_tsan_tests PRIVATE ${KLANG_TSAN})
target_link_options(native_tsan_tests PRIVATE ${KLANG_TSAN})
target_link_libraries(native_tsan_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(native_tsan_tests DISCOVERY_MODE PRE_TEST)

find_package(benchmark REQUIRED)
add_library(klang_core STATIC ${KLANG_CORE_SOURCES})
klang_target(klang_core)
target_compile_options(klang_core PRIVATE -O3)
add_executable(bench_modify bench/bench_modify.cpp)
klang_target(bench_modify)
target_compile_options(bench_modify PRIVATE -O3)
target_link_libraries(bench_modify PRIVATE klang_core benchmark::benchmark)

add_library(klang_host_audio STATIC ${HOST_AUDIO_SOURCES})
klang_target(klang_host_audio)
target_compile_options(klang_host_audio PRIVATE -O3)
target_link_libraries(klang_host_audio PUBLIC klang_core)
add_executable(bench_wav_stream bench/bench_wav_stream.cpp)
klang_target(bench_wav_stream)
target_compile_options(bench_wav_stream PRIVATE -O3)
target_link_libraries(bench_wav_stream PRIVATE klang_host_audio benchmark::benchmark)

add_executable(bench_rms bench/bench_rms.cpp)
klang_target(bench_rms)
target_compile_options(bench_rms PRIVATE -O3)
target_link_libraries(bench_rms PRIVATE klang_core benchmark::benchmark)

add_executable(bench_grabber bench/bench_grabber.cpp)
klang_target(bench_grabber)
target_compile_options(bench_grabber PRIVATE -O3)
target_link_libraries(bench_grabber PRIVATE klang_core benchmark::benchmark)

# scripts/plot-levels, the Linux side of `dsphost run --plot`: gnuplot draws
# a small levels CSV, and the test opens the picture.
add_test(NAME PlotLevels COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/plot/plot_levels_test.py)

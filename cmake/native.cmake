# The platform-free code with the host's own compiler: unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the benchmarks.

set(KLANG_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)

add_library(klang_core_checked STATIC ${KLANG_CORE_SOURCES} ${HOST_CORE_SOURCES})
klang_target(klang_core_checked)
target_compile_options(klang_core_checked PUBLIC ${KLANG_SANITIZE})
target_link_options(klang_core_checked PUBLIC ${KLANG_SANITIZE})

add_executable(native_tests
  tests/native/sample_word_test.cpp
  tests/native/attenuate_test.cpp
  tests/native/validation_test.cpp
  tests/native/wav_file_test.cpp
  tests/native/pe_image_test.cpp
  tests/native/signal_test.cpp
  tests/native/rms_level_test.cpp
  tests/native/state_script_test.cpp
  tests/native/grabber_test.cpp
)
klang_target(native_tests)
target_link_libraries(native_tests PRIVATE klang_core_checked GTest::gtest_main)
gtest_discover_tests(native_tests DISCOVERY_MODE PRE_TEST)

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

add_executable(bench_rms bench/bench_rms.cpp)
klang_target(bench_rms)
target_compile_options(bench_rms PRIVATE -O3)
target_link_libraries(bench_rms PRIVATE klang_core benchmark::benchmark)

add_executable(bench_grabber bench/bench_grabber.cpp)
klang_target(bench_grabber)
target_compile_options(bench_grabber PRIVATE -O3)
target_link_libraries(bench_grabber PRIVATE klang_core benchmark::benchmark)

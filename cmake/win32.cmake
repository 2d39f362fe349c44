# The shipped DLL, the headless host and the tests that run both under Wine.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Every test program runs under Wine in a private prefix of the tests own,
# apart from the prefix that users and the demo run in (build/win32/wineprefix):
# a test may empty C:\WAcapture there, never in the user's.
set(KLANG_WINEPREFIX ${CMAKE_BINARY_DIR}/test-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run;${KLANG_WINEPREFIX})

# SSE2 for the sample kernels, and for doubles too, so that each step of the
# level arithmetic is rounded to a double as on the native build (x87 keeps
# 80 bits). A player calls us with only 4-byte stack alignment, so the
# compiler must not assume more on entry.
set(KLANG_TARGET_FLAGS -msse2 -mfpmath=sse -mincoming-stack-boundary=2)

# The level window's dialog template.
enable_language(RC)
# Nothing but KERNEL32, USER32 and msvcrt may be imported: the runtime is
# linked in.
set(KLANG_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(klang_core STATIC ${KLANG_CORE_SOURCES})
klang_target(klang_core)
target_compile_options(klang_core PRIVATE ${KLANG_TARGET_FLAGS})

add_library(dsp_Klangtest SHARED
  shell/plugin_win32.cpp
  shell/lifecycle_win32.cpp
  shell/thread_runtime_win32.cpp
  modules/attenuate/attenuate_win32.cpp
  modules/rms/rms_win32.cpp
  modules/grabber/grabber_win32.cpp
  res/level_window.rc
  shell/dsp_Klangtest.def
)
klang_target(dsp_Klangtest)
target_compile_options(dsp_Klangtest PRIVATE ${KLANG_TARGET_FLAGS})
target_link_libraries(dsp_Klangtest PRIVATE klang_core)
target_link_options(dsp_Klangtest PRIVATE ${KLANG_STATIC_RUNTIME} -Wl,--enable-stdcall-fixup)
set_target_properties(dsp_Klangtest PROPERTIES PREFIX "" OUTPUT_NAME dsp_Klangtest IMPORT_PREFIX "")

# A Windows program of ours: our warnings, the runtime linked in, and the
# given libraries and targets it needs.
# gtest_discover_tests hands its PROPERTIES on as a flat list, so a value
# that is itself a list (two resource locks) keeps only its first element
# and the rest become property names. Tests that need both locks get them
# from a file that ctest includes after their discovery, by the list of names
# that discovery leaves.
function(klang_lock_both list)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${list}_locks.cmake)
  file(WRITE ${file} "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES RESOURCE_LOCK \"level_window;WAcapture\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

function(klang_windows_program name)
  cmake_parse_arguments(PROGRAM "" "" "SOURCES;LIBRARIES;NEEDS" ${ARGN})
  add_executable(${name} ${PROGRAM_SOURCES})
  klang_target(${name})
  target_link_options(${name} PRIVATE ${KLANG_STATIC_RUNTIME})
  if(PROGRAM_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${PROGRAM_LIBRARIES})
  endif()
  if(PROGRAM_NEEDS)
    add_dependencies(${name} ${PROGRAM_NEEDS})
  endif()
endfunction()

# The host: a library the Wine tests share, and the dsphost console program.
add_library(dsphost_lib STATIC ${HOST_CORE_SOURCES}
  host/os/console_win32.cpp
  host/os/files_win32.cpp
  host/os/interrupt_win32.cpp
  host/os/linux_call_win32.cpp
  host/os/process_counts_win32.cpp
  host/os/text_win32.cpp
  host/plugin/block_room_win32.cpp
  host/plugin/callback_watch_win32.cpp
  host/plugin/child_win32.cpp
  host/plugin/dsp_host_win32.cpp
  host/plugin/fault_guard_win32.cpp
  host/plugin/fp_state_win32.cpp
  host/plugin/heap_check_win32.cpp
  host/plugin/static_guard_win32.cpp
  host/plugin/cdecl_call_win32.cpp
  host/plugin/header_rule_win32.cpp
  host/plugin/import_hooks_win32.cpp
  host/plugin/window_watch_win32.cpp
  host/run/block_pump_win32.cpp
  host/run/capture_report_win32.cpp
  host/run/level_monitor_win32.cpp)
klang_target(dsphost_lib)
target_link_libraries(dsphost_lib PUBLIC klang_core user32 shell32 advapi32)

# The Windows side of the LADSPA/LV2 bridge (a command of dsphost's that
# the bridge starts), with the shared block's doorbells it shares with the
# Linux side.
add_library(dsphost_bridge_server STATIC host/bridge/bridge_server_win32.cpp host/bridge/futex_win32.cpp
  bridge/common/doorbell.cpp)
klang_target(dsphost_bridge_server)
target_link_libraries(dsphost_bridge_server PUBLIC dsphost_lib)

klang_windows_program(dsphost SOURCES host/cli/main_win32.cpp host/run/run_win32.cpp host/run/ffmpeg_win32.cpp
  LIBRARIES dsphost_validate dsphost_bridge_server dsphost_lib dsphost_shots dsphost_plot)
target_compile_definitions(dsphost PRIVATE DSPHOST_VERSION="${PROJECT_VERSION}")
set_source_files_properties(host/validate/runner_win32.cpp PROPERTIES COMPILE_DEFINITIONS
  DSPHOST_VERSION="${PROJECT_VERSION}")

klang_windows_program(wine_tests
  SOURCES
    tests/wine/library_file_test.cpp
    tests/wine/shell_test.cpp
    tests/wine/attenuate_dll_test.cpp
    tests/wine/host_rig_test.cpp
    tests/wine/calling_convention_test.cpp
    tests/wine/grabber_dll_test.cpp
  LIBRARIES dsphost_lib klang_core GTest::gtest_main
  NEEDS dsp_Klangtest dsphost grabber_exit_helper)
set(KLANG_CAPTURING_TESTS "GrabberDll.*:LoadedLibrary.HostWritesItsWindowAndTheInstanceBeforeInit")
gtest_discover_tests(wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_FILTER "-${KLANG_CAPTURING_TESTS}")

# dsphost as a user runs it, driven from the Linux side through
# scripts/dsphost, one ctest test per group so that they run side by side.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(group Scripts Listing HelpAndVersion UsageErrors RunFailures RunModule0 Streams Decoding FilesSurvive FullDisk
    AnyName SpecialFiles Replacing Interrupted Captures Pictures PluginsOfOthers)
  add_test(NAME DsphostCli.${group}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cli/test_dsphost.py ${group})
  set_tests_properties(DsphostCli.${group} PROPERTIES ENVIRONMENT "KLANG_BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()
# dsphost validate on our DLL and on every fixture, one ctest test per group
# so that the fixtures are validated side by side.
set(KLANG_VALIDATED_FIXTURES latency threefield faults write_past read_past too_many allocates leaves_thread
  pins_itself slow_quit quit_needs_pump wrong_version null_callback needs_runtime audio_thread_query own_window
  thread_box settings_file passthrough ends_process fpu_control crash_filter needs_beside joins_at_unload
  holds_loader_lock)
list(APPEND KLANG_VALIDATED_FIXTURES header_0x21 tempo sockets_registry reformats leaks asks_version width_16
  slow_blocks stops_returning returns_nothing drops_24 loads_per_block wraps_16 leaks_per_init clamps_blocks)
# What shows only where real hosts differ from the tests' usual calls.
list(APPEND KLANG_VALIDATED_FIXTURES box_in_modify subclass_direct subclass_proper
  quick_quit_race needs_init init_once)
list(APPEND KLANG_VALIDATED_FIXTURES heap_overrun double_free changes_state stdcall_modify udp_tee deep_stack
  leaks_handles leaks_gdi config_lock sets_environment sets_c_locale)
list(APPEND KLANG_VALIDATED_FIXTURES winevent_hook class_left exit_handler dc_per_block alloc_console static_buffer
  init_retry tls_per_init fls_callback sets_dll_directory parent_userdata pool_timer signal_handler
  sets_priority_class sets_process_affinity mm_timer use_after_free frees_itself init_fail_thread
  menu_per_init timer_left)
list(APPEND KLANG_VALIDATED_FIXTURES joins_mta refuses_init description_freed)
list(TRANSFORM KLANG_VALIDATED_FIXTURES PREPEND Fixture_ OUTPUT_VARIABLE KLANG_FIXTURE_GROUPS)
# Level 6 on the fixtures whose behaviour depends on the host's threads.
set(KLANG_PROFILED_FIXTURES passthrough quit_needs_pump slow_quit pins_itself leaves_thread audio_thread_query
  own_window udp_tee deep_stack)
list(TRANSFORM KLANG_PROFILED_FIXTURES PREPEND Profiles_ OUTPUT_VARIABLE KLANG_PROFILE_GROUPS)
foreach(group Usage Parallel Hangs Loading OurLibrary HigherLevels Soak ${KLANG_FIXTURE_GROUPS}
    ${KLANG_PROFILE_GROUPS})
  add_test(NAME DsphostValidate.${group}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cli/test_validate.py ${group})
  set_tests_properties(DsphostValidate.${group} PROPERTIES ENVIRONMENT "KLANG_BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()
add_test(NAME DsphostValidate.SlowerThanRealTime
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cli/test_validate.py SlowerThanRealTime)
set_tests_properties(DsphostValidate.SlowerThanRealTime PROPERTIES ENVIRONMENT "KLANG_BUILD_DIR=${CMAKE_BINARY_DIR}")
# Our module 1 opens its level window and module 2 records into C:\WAcapture.
set_tests_properties(DsphostValidate.Loading DsphostValidate.OurLibrary DsphostValidate.HigherLevels
  PROPERTIES RESOURCE_LOCK "level_window;WAcapture")

# These record with module 2 into C:\WAcapture, which other tests empty.
set_tests_properties(DsphostCli.Interrupted DsphostCli.Captures DsphostCli.Streams PROPERTIES RESOURCE_LOCK WAcapture)
# This one opens the level window, which other tests look for by its title.
set_tests_properties(DsphostCli.Pictures PROPERTIES RESOURCE_LOCK level_window)

# Tests that start module 2 write into C:\WAcapture in the prefix: one at a
# time, and the real readers look at the captures they keep after them.
klang_windows_program(grabber_exit_helper SOURCES tests/wine/grabber_exit_helper.cpp)
gtest_discover_tests(wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_FILTER "${KLANG_CAPTURING_TESTS}" TEST_LIST capturing_tests
  PROPERTIES RESOURCE_LOCK WAcapture FIXTURES_SETUP GrabberCaptures)
add_test(NAME CaptureReaders.SoxAndLibsndfileReadEveryCapture
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/readers/capture_readers_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(CaptureReaders.SoxAndLibsndfileReadEveryCapture PROPERTIES
  RESOURCE_LOCK WAcapture FIXTURES_REQUIRED GrabberCaptures)

# Module 1 under Wine. Its tests open top-level windows titled
# "average RMS" and look for them by title, so they never run side by side.
klang_windows_program(foreign_window SOURCES tests/wine/foreign_window_win32.cpp)

klang_windows_program(rms_wine_tests
  SOURCES tests/wine/rms_window_test.cpp tests/wine/rms_mends_test.cpp tests/wine/rms_cli_test.cpp
    tests/wine/rms_lock_test.cpp
  LIBRARIES dsphost_lib klang_core GTest::gtest_main
  NEEDS dsp_Klangtest dsphost foreign_window)
gtest_discover_tests(rms_wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  PROPERTIES RESOURCE_LOCK level_window)

# The audio path's benchmark and module 1's stress run (run by scripts/bench,
# not by ctest: they take tens of seconds).
foreach(program bench_audio_path stress_rms_cycles)
  klang_windows_program(${program} SOURCES bench/${program}_win32.cpp LIBRARIES dsphost_lib NEEDS dsp_Klangtest)
endforeach()

# Modules 1 and 2 under a host that spreads its calls over several threads.
# They open the level window and write into C:\WAcapture.
klang_windows_program(bridge_host_tests SOURCES tests/wine/bridge_host_test.cpp
  LIBRARIES dsphost_lib GTest::gtest_main NEEDS dsp_Klangtest)
gtest_discover_tests(bridge_host_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_LIST bridge_host_test_list)
klang_lock_both(bridge_host_test_list)

# Fixture plug-ins: tiny DLLs of our own with one behaviour each, the test
# subjects of the host and the validator (tests/fixtures/README.md). Each
# exports winampDSPGetHeader2 only and links its runtime in, unless its point
# is to need the shared one. Without exceptions nothing pulls in the
# unwinder and with it the static winpthread, whose per-thread record of the
# loading thread outlives an unload: passthrough is the baseline that leak
# measurements compare against, so it must hold nothing of the kind.
set(KLANG_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
add_custom_target(fixtures ALL)
function(klang_fixture name)
  cmake_parse_arguments(FIXTURE "SHARED_RUNTIME" "" "" ${ARGN})
  add_library(fixture_${name} MODULE tests/fixtures/${name}.cpp tests/fixtures/fixture.def)
  klang_target(fixture_${name})
  target_compile_options(fixture_${name} PRIVATE ${KLANG_TARGET_FLAGS} -fno-exceptions -fno-rtti)
  if(FIXTURE_SHARED_RUNTIME)
    target_link_options(fixture_${name} PRIVATE -shared-libgcc)
  else()
    target_link_options(fixture_${name} PRIVATE ${KLANG_STATIC_RUNTIME})
  endif()
  set_target_properties(fixture_${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${KLANG_FIXTURE_DIR})
  add_dependencies(fixtures fixture_${name})
endfunction()
foreach(name latency threefield faults write_past read_past too_many allocates leaves_thread pins_itself slow_quit
    quit_needs_pump wrong_version null_callback audio_thread_query own_window thread_box settings_file passthrough
    odd_texts bad_module_pointer ends_process fpu_control crash_filter prints joins_at_unload header_faults
    lengthens holds_loader_lock heap_overrun double_free changes_state stdcall_modify deep_stack leaks_handles
    leaks_gdi config_lock sets_environment sets_c_locale)
  klang_fixture(${name})
endforeach()
# What real hosts do that the plain calls do not: boxes on the audio thread,
# subclassed main windows, Quit right after Init.
foreach(name box_in_modify subclass_direct subclass_proper quick_quit_race needs_init init_once shared_state)
  klang_fixture(${name})
endforeach()
# What a plug-in leaves in the process: hooks, classes, exit handlers,
# device contexts, a console, and what it writes past its static data.
foreach(name winevent_hook class_left exit_handler dc_per_block alloc_console static_buffer init_retry
    tls_per_init fls_callback sets_dll_directory parent_userdata pool_timer signal_handler sets_priority_class
    sets_process_affinity use_after_free frees_itself init_fail_thread menu_per_init timer_left)
  klang_fixture(${name})
endforeach()
# What the validator's figures judge: header versions, what runs on the
# audio thread, wrong widths and changed lengths.
foreach(name header_0x21 reformats leaks tempo width_16 slow_blocks asks_version stops_returning returns_nothing
    drops_24 loads_per_block thread_per_block wraps_16 leaks_per_init clamps_blocks)
  klang_fixture(${name})
endforeach()
klang_fixture(sockets_registry)
target_link_libraries(fixture_sockets_registry PRIVATE ws2_32 advapi32)
klang_fixture(needs_runtime SHARED_RUNTIME)
klang_fixture(udp_tee)
klang_fixture(mm_timer)
target_link_libraries(fixture_mm_timer PRIVATE winmm)
klang_fixture(refuses_init)
klang_fixture(description_freed)
klang_fixture(joins_mta)
target_link_libraries(fixture_joins_mta PRIVATE ole32)
target_link_libraries(fixture_leaks_gdi PRIVATE gdi32)
target_link_libraries(fixture_udp_tee PRIVATE ws2_32)
# needs_beside imports a DLL of its own, built beside it.
add_library(beside_helper SHARED tests/fixtures/beside_helper.cpp)
klang_target(beside_helper)
target_link_options(beside_helper PRIVATE ${KLANG_STATIC_RUNTIME})
set_target_properties(beside_helper PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${KLANG_FIXTURE_DIR})
klang_fixture(needs_beside)
target_link_libraries(fixture_needs_beside PRIVATE beside_helper)

# The fixtures checked in-process, each doing what it promises.
klang_windows_program(fixtures_test
  SOURCES tests/wine/fixtures_test.cpp host/plugin/pe_image.cpp host/os/process_counts_win32.cpp
  LIBRARIES GTest::gtest_main NEEDS fixtures)
gtest_discover_tests(fixtures_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})

# Our library loaded and unloaded a hundred times per module, beside a
# library that does nothing (built like ours) whose cycles show what Wine
# and the loader keep. Module 1 opens the level window, module 2 records.
add_library(empty_dll SHARED tests/wine/empty_dll.cpp)
klang_target(empty_dll)
target_link_options(empty_dll PRIVATE ${KLANG_STATIC_RUNTIME})
set_target_properties(empty_dll PROPERTIES PREFIX "")
# The probe drives the library's thread runtime as C++ code can.
add_library(thread_runtime_probe SHARED tests/wine/thread_runtime_probe.cpp shell/thread_runtime_win32.cpp)
klang_target(thread_runtime_probe)
target_link_options(thread_runtime_probe PRIVATE ${KLANG_STATIC_RUNTIME})
set_target_properties(thread_runtime_probe PROPERTIES PREFIX "")
klang_windows_program(load_cycle_tests SOURCES tests/wine/load_cycle_test.cpp
  LIBRARIES dsphost_lib GTest::gtest_main NEEDS dsp_Klangtest empty_dll thread_runtime_probe)
# A hundred cycles of module 1 take about a minute: its Init waits 300 ms.
gtest_discover_tests(load_cycle_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_FILTER "LoadCycles.*:*/LoadCycles.*" TEST_LIST load_cycle_test_list
  PROPERTIES TIMEOUT 300)
klang_lock_both(load_cycle_test_list)
gtest_discover_tests(load_cycle_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_FILTER "ThreadRuntime.*" TEST_LIST thread_runtime_tests)

# Pictures of the windows a plug-in opens, and their index (dsphost --shots).
# Only dsphost and the tests link GDI32; the DLL never does.
add_library(dsphost_shots STATIC ${SHOTS_CORE_SOURCES} host/shots/window_shot_win32.cpp host/shots/shot_index_win32.cpp)
klang_target(dsphost_shots)
target_include_directories(dsphost_shots PRIVATE ${STB_INCLUDE_DIR})
target_link_libraries(dsphost_shots PUBLIC dsphost_lib user32 gdi32)

# dsphost validate: its runner, the child's side and the tests.
add_library(dsphost_validate STATIC
  host/validate/after_unload_win32.cpp
  host/validate/audio_win32.cpp
  host/validate/blocks_win32.cpp
  host/validate/edges_win32.cpp
  host/validate/host_thread_win32.cpp
  host/validate/lifecycle_win32.cpp
  host/validate/orders_win32.cpp
  host/validate/profiles_win32.cpp
  host/validate/quick_win32.cpp
  host/validate/realtime_win32.cpp
  host/validate/soak_win32.cpp
  host/validate/threads_win32.cpp
  host/validate/window_win32.cpp
  host/validate/load_win32.cpp
  host/validate/runner_win32.cpp
  host/validate/session_win32.cpp
  host/validate/worker_win32.cpp)
klang_target(dsphost_validate)
target_link_libraries(dsphost_validate PUBLIC dsphost_shots dsphost_lib)

# ShotsTest and BoxShotsTest open the level window and a Config box, found
# by title and class; the other tests shoot windows of their own.
klang_windows_program(shots_wine_tests SOURCES tests/wine/shots_test.cpp
  LIBRARIES dsphost_shots dsphost_lib GTest::gtest_main NEEDS dsp_Klangtest)
gtest_discover_tests(shots_wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_FILTER "ShotsTest.*:BoxShotsTest.*" TEST_LIST level_window_shots
  PROPERTIES RESOURCE_LOCK level_window)
gtest_discover_tests(shots_wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_FILTER "-ShotsTest.*:BoxShotsTest.*" TEST_LIST own_window_shots)

# What a shot costs, and what PrintWindow would miss (run by
# scripts/bench-shots, not by ctest).
klang_windows_program(bench_shots SOURCES bench/bench_shots_win32.cpp
  LIBRARIES dsphost_shots dsphost_lib NEEDS dsp_Klangtest)

# Programs of the Linux side started from inside Wine (dsphost --plot).
add_library(dsphost_plot STATIC host/plot/unix_program_win32.cpp)
klang_target(dsphost_plot)
target_link_libraries(dsphost_plot PUBLIC dsphost_lib)
klang_windows_program(unix_program_tests SOURCES tests/wine/unix_program_test.cpp
  LIBRARIES dsphost_plot GTest::gtest_main)
target_compile_definitions(unix_program_tests PRIVATE KLANG_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(unix_program_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})

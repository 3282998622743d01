# taskgauge_pid's native core: sample reduction, the pause and the outcome
# pipe's drain, with real child processes.
add_executable(test_gpu_core test_gpu_core.cpp)
target_link_libraries(test_gpu_core PRIVATE gpu_core GTest::gtest GTest::gtest_main)
add_test(NAME gpu_core COMMAND test_gpu_core)
# A drain that waits for the wrong thing hangs instead of failing.
set_tests_properties(gpu_core PROPERTIES TIMEOUT 60)

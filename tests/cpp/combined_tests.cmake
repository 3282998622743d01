# C++ tests of combined_taskgauge's native core: parsers, readers on fixture
# folders, and the arithmetic of the monitor.
set(combined_fixtures ${CMAKE_SOURCE_DIR}/tests/fixtures)

add_executable(test_combined_core
  ${CMAKE_CURRENT_LIST_DIR}/test_process_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_host_inventory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_gpu_sampling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_tree_monitor.cpp
)
target_compile_definitions(test_combined_core PRIVATE TASKGAUGE_FIXTURES="${combined_fixtures}")
target_link_libraries(test_combined_core PRIVATE combined_core GTest::gtest GTest::gtest_main)

# The core count is cached for the life of the process, so its test needs a
# process of its own in which it makes the first call.
add_test(NAME combined_core COMMAND test_combined_core --gtest_filter=-CoreCountCache.*)
add_test(NAME combined_core_count_cache COMMAND test_combined_core --gtest_filter=CoreCountCache.*)

# The GPU inventory and thread against the GPU library test double.
add_executable(test_combined_gpu_thread ${CMAKE_CURRENT_LIST_DIR}/test_gpu_thread.cpp)
target_link_libraries(test_combined_gpu_thread PRIVATE combined_core GTest::gtest GTest::gtest_main)
add_dependencies(test_combined_gpu_thread fake_nvml)
add_test(NAME combined_gpu_thread_with_double COMMAND test_combined_gpu_thread)
set_tests_properties(combined_gpu_thread_with_double PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:fake_nvml>;TASKGAUGE_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}")

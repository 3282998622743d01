# C++ tests of the measuring engine. The GPU sampling of member pids runs
# against the GPU library test double, and once with no library at all (in
# a process of its own: the loader keeps what it found for the process).
add_executable(test_engine_gpu ${CMAKE_CURRENT_LIST_DIR}/test_gpu_members.cpp)
target_link_libraries(test_engine_gpu PRIVATE taskgauge_engine GTest::gtest GTest::gtest_main)
add_dependencies(test_engine_gpu fake_nvml)
add_test(NAME engine_gpu_members_with_double COMMAND test_engine_gpu --gtest_filter=-NoLibrary.*)
set_tests_properties(engine_gpu_members_with_double PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:fake_nvml>;TASKGAUGE_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}")
add_test(NAME engine_gpu_members_without_library COMMAND test_engine_gpu --gtest_filter=NoLibrary.*)
set_tests_properties(engine_gpu_members_without_library PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=")

# The engine's readers on fixture text and fixture folders.
add_executable(test_engine_readers ${CMAKE_CURRENT_LIST_DIR}/test_engine_readers.cpp)
target_compile_definitions(test_engine_readers PRIVATE TASKGAUGE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_link_libraries(test_engine_readers PRIVATE taskgauge_engine GTest::gtest GTest::gtest_main)
add_test(NAME engine_readers COMMAND test_engine_readers)

# Kept descriptors against open-read-close, on fixture folders and live trees.
add_executable(test_member_files ${CMAKE_CURRENT_LIST_DIR}/test_member_files.cpp)
target_compile_definitions(test_member_files PRIVATE TASKGAUGE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_link_libraries(test_member_files PRIVATE taskgauge_engine GTest::gtest GTest::gtest_main)
add_test(NAME member_files COMMAND test_member_files)

# The tree's held memory (descendants' unique set sizes) on a fixture folder.
add_executable(test_held_memory ${CMAKE_CURRENT_LIST_DIR}/test_held_memory.cpp)
target_compile_definitions(test_held_memory PRIVATE TASKGAUGE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_link_libraries(test_held_memory PRIVATE taskgauge_engine GTest::gtest GTest::gtest_main)
add_test(NAME held_memory COMMAND test_held_memory)

# A row's CPU share and the whole run's, on fixed figures.
add_executable(test_cpu_share ${CMAKE_CURRENT_LIST_DIR}/test_cpu_share.cpp)
target_link_libraries(test_cpu_share PRIVATE taskgauge_engine GTest::gtest GTest::gtest_main)
add_test(NAME cpu_share COMMAND test_cpu_share)

# The fork server's hand-over of a call to a child forked ahead of it.
add_executable(test_handed_call ${CMAKE_CURRENT_LIST_DIR}/test_handed_call.cpp)
target_link_libraries(test_handed_call PRIVATE taskgauge_engine GTest::gtest GTest::gtest_main)
add_test(NAME handed_call COMMAND test_handed_call)

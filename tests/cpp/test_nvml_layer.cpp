// The run-time GPU library layer: without any library on the search path, and
// against the test double (ctest selects the case set and LD_LIBRARY_PATH).
#include "double_scenario.h"
#include "nvml_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace test_support;

// Drives the nvml calls in three situations: nothing to load, a scripted double in the library's
// place, and a library lacking one entry point. With the double, use_scenario comes before
// nvmlInit_v2, and its device, process and fail lines determine the answers the assertions expect.
// Handles fetched by index after init feed the per-device queries, and nvmlShutdown follows a
// successful init. A status of 0 means success; nvmlErrorString turns the others into text.
TEST(NoLibrary, EveryOperationFailsWithATextNamingTheLibrary) {
    if (taskgauge::nvml::library_loaded()) GTEST_SKIP() << "a GPU library is installed here";
    // Two threads racing to first use must both see the same, failed, load.
    std::vector<nvmlReturn_t> statuses(2, 0);
    std::thread a([&] { statuses[0] = nvmlInit_v2(); });
    std::thread b([&] { statuses[1] = nvmlInit_v2(); });
    a.join();
    b.join();
    EXPECT_NE(statuses[0], 0);
    EXPECT_NE(statuses[1], 0);

    // The 7 here and the "unchanged" below are sentinels: the checks after the calls show that a
    // failing operation leaves its outputs as they were.
    unsigned int count = 7;
    nvmlDevice_t device = nullptr;
    nvmlMemory_t memory{};
    char name[64] = "unchanged";
    EXPECT_NE(nvmlDeviceGetCount_v2(&count), 0);
    EXPECT_NE(nvmlDeviceGetHandleByIndex_v2(0, &device), 0);
    EXPECT_NE(nvmlDeviceGetName(device, name, 64), 0);
    EXPECT_NE(nvmlDeviceGetMemoryInfo(device, &memory), 0);
    EXPECT_NE(nvmlShutdown(), 0);
    EXPECT_EQ(count, 7u);
    EXPECT_STREQ(name, "unchanged");

    const std::string text = nvmlErrorString(statuses[0]);
    EXPECT_NE(text.find("libnvidia-ml.so.1"), std::string::npos) << text;
}

TEST(WithDouble, DevicesAndProcessesComeThroughWithTheLibraryLayout) {
    ASSERT_TRUE(taskgauge::nvml::library_loaded());
    // The number after "process" is the device index, so both processes belong to the second
    // device. The log path is kept to check the recorded calls at the end.
    const std::string log = use_scenario("layer_devices",
                                         "device major=7 minor=5 total=17179869184 name=Fake T4\n"
                                         "device major=8 minor=0 total=42 name=Fake A100 40GB\n"
                                         "process 1 111 1048576\n"
                                         "process 1 222 2097152 30\n");
    ASSERT_EQ(nvmlInit_v2(), 0);
    unsigned int count = 0;
    ASSERT_EQ(nvmlDeviceGetCount_v2(&count), 0);
    EXPECT_EQ(count, 2u);

    nvmlDevice_t second = nullptr;
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &second), 0);
    char name[64] = {};
    ASSERT_EQ(nvmlDeviceGetName(second, name, 64), 0);
    EXPECT_STREQ(name, "Fake A100 40GB");
    int major = 0, minor = 0;
    ASSERT_EQ(nvmlDeviceGetCudaComputeCapability(second, &major, &minor), 0);
    EXPECT_EQ(major, 8);
    EXPECT_EQ(minor, 0);
    nvmlMemory_t memory{};
    ASSERT_EQ(nvmlDeviceGetMemoryInfo(second, &memory), 0);
    EXPECT_EQ(memory.total, 42u);

    // Two entries: a wrong record stride would garble the second one.
    nvmlProcessInfo_t procs[128];
    // The count goes in as the capacity of the array and comes back as the number of entries
    // filled, here 128 in and 2 out.
    unsigned int n = 128;
    ASSERT_EQ(nvmlDeviceGetComputeRunningProcesses_v3(second, &n, procs), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(procs[0].pid, 111u);
    EXPECT_EQ(procs[1].pid, 222u);
    EXPECT_EQ(procs[1].usedGpuMemory, 2097152u);

    nvmlProcessUtilizationSample_t samples[128];
    // The previous call left 2 in n, so the capacity has to be set again before the next query.
    n = 128;
    ASSERT_EQ(nvmlDeviceGetProcessUtilization(second, samples, &n, 500), 0);
    // Two processes run on the device, but just 222 has a fourth value in its scenario line, 30,
    // so it alone yields a sample.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(samples[0].pid, 222u);
    EXPECT_EQ(samples[0].smUtil, 30u);
    EXPECT_EQ(nvmlShutdown(), 0);

    // Read after nvmlShutdown so that the log can hold that call too.
    const std::string calls = read_all(log);
    EXPECT_NE(calls.find("nvmlInit_v2"), std::string::npos) << calls;
    EXPECT_NE(calls.find("nvmlDeviceGetHandleByIndex_v2"), std::string::npos) << calls;
    EXPECT_NE(calls.find("index=1"), std::string::npos) << calls;
    EXPECT_NE(calls.find("nvmlShutdown"), std::string::npos) << calls;
}

TEST(WithDouble, ForcedFailuresComeThroughPerDevice) {
    // The fail line gives the operation, the status to return and the device index: index 0 still
    // succeeds while index 1 returns 5.
    use_scenario("layer_failures",
                 "device name=first\n"
                 "device name=second\n"
                 "fail nvmlDeviceGetHandleByIndex_v2 5 1\n");
    ASSERT_EQ(nvmlInit_v2(), 0);
    nvmlDevice_t device = nullptr;
    EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), 0);
    const nvmlReturn_t status = nvmlDeviceGetHandleByIndex_v2(1, &device);
    EXPECT_EQ(status, 5);
    EXPECT_STREQ(nvmlErrorString(status), "fake_nvml error 5");
    EXPECT_EQ(nvmlShutdown(), 0);

    // A new scenario takes effect after the shutdown above. Its fail line has no index, and init
    // itself returns the scripted 3.
    use_scenario("layer_init_fails", "fail nvmlInit_v2 3\n");
    EXPECT_EQ(nvmlInit_v2(), 3);
}

TEST(EntryPointMissing, OnlyThatOperationFailsAndItsTextNamesIt) {
    ASSERT_TRUE(taskgauge::nvml::library_loaded());
    // The process line includes a utilization of 30, so the failure expected below cannot be put
    // down to a scenario without samples.
    use_scenario("layer_partial", "device name=Fake\nprocess 0 111 1048576 30\n");
    ASSERT_EQ(nvmlInit_v2(), 0);
    nvmlDevice_t device = nullptr;
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), 0);
    nvmlProcessInfo_t procs[128];
    unsigned int n = 128;
    EXPECT_EQ(nvmlDeviceGetComputeRunningProcesses_v3(device, &n, procs), 0);
    EXPECT_EQ(n, 1u);

    nvmlProcessUtilizationSample_t samples[128];
    n = 128;
    const nvmlReturn_t status = nvmlDeviceGetProcessUtilization(device, samples, &n, 500);
    EXPECT_NE(status, 0);
    EXPECT_EQ(n, 128u);  // untouched: nothing was called
    EXPECT_EQ(std::string(nvmlErrorString(status)),
              "GPU management library entry point nvmlDeviceGetProcessUtilization is missing "
              "from libnvidia-ml.so.1");
    // The library's own texts still come through for its own statuses.
    EXPECT_STREQ(nvmlErrorString(5), "fake_nvml error 5");
    EXPECT_EQ(nvmlShutdown(), 0);
}

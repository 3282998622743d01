// The GPU inventory and sampling thread against the GPU library test double:
// what they record, the thread's error lines, and balanced sessions.
#include "double_scenario.h"
#include "gpu_sampling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace taskgauge;
using namespace test_support;

namespace {

// Runs the thread on this process's own id (so it stays signallable) until
// the log shows `ladders` utilisation ladders on the last device, then stops
// it. A thread that ends on its own is simply joined.
std::vector<GpuSampleBuffer> sample_self(unsigned int devices, const std::string& log,
                                         std::size_t ladders, std::string& stderr_text) {
    // One buffer per device, sized before the thread starts. The thread writes to them through a
    // reference, so they are not looked at here until it has been joined.
    std::vector<GpuSampleBuffer> buffers(devices);
    std::atomic<bool> stop{false};
    testing::internal::CaptureStderr();
    // std::thread copies its arguments. Without std::ref the thread could not be given this stop
    // flag and these buffers, which it must share with the caller.
    std::thread sampler(background_monitor_pid, unsigned(getpid()), 0.01, std::ref(stop),
                        std::ref(buffers), devices);
    // The text of one first-rung query on the last device, so counting it counts ladders begun
    // there. The blank after 500 keeps a longer number such as 5000 from matching.
    const std::string rung =
        "nvmlDeviceGetProcessUtilization pid=" + std::to_string(getpid()) + " dev=" +
        std::to_string(devices - 1) + " count=128 ts=500 ";
    // The deadline bounds the wait: if the expected queries never reach the log, the caller's
    // checks fail instead of the test hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With ladders at 0 the wait is skipped, so stop may be set before the thread has done
    // anything.
    while (ladders > 0 && count_of(read_all(log), rung) < ladders &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    // Join before taking the captured text and returning the buffers, because the thread may write
    // to both until it ends.
    sampler.join();
    stderr_text = testing::internal::GetCapturedStderr();
    return buffers;
}

}  // namespace

TEST(GpuInventory, DescribesEachDeviceAndKeepsItsSessionUntilReleased) {
    // In a fail line the error code comes first and the device index second: "3 1" is error 3 on
    // device 1. Each failure hits one query of one device, so the other fields must still be
    // filled.
    const std::string log = use_scenario(
        "inventory", "device major=8 minor=9 total=17179869184 name=Fake L4\n"
                     "device major=7 minor=5 total=1048576 name=Fake T4\n"
                     "device major=6 minor=1 total=0 name=Fake P4\n"
                     "fail nvmlDeviceGetName 3 1\n"
                     "fail nvmlDeviceGetCudaComputeCapability 3 2\n"
                     "fail nvmlDeviceGetMemoryInfo 3 2\n");
    {
        GpuInventory inventory = take_gpu_inventory();
        EXPECT_TRUE(inventory.gpu_available);
        // Stops the test here on a wrong count, before gpus is indexed up to 2.
        ASSERT_EQ(inventory.device_count, 3u);
        EXPECT_EQ(inventory.error_msg, "");
        EXPECT_EQ(inventory.gpus[0].name, "Fake L4");
        EXPECT_EQ(inventory.gpus[0].architecture, "Ada Lovelace");
        // Bytes over 1048576: 17179869184 gives 16384, and device 1's 1048576 gives 1.
        EXPECT_EQ(inventory.gpus[0].total_vram_mb, 16384.0);
        EXPECT_EQ(inventory.gpus[1].name, "Unknown");
        EXPECT_EQ(inventory.gpus[1].architecture, "Turing");
        EXPECT_EQ(inventory.gpus[1].total_vram_mb, 1.0);
        EXPECT_EQ(inventory.gpus[2].name, "Fake P4");
        // Capability 6.1 would read as Pascal, so Unknown shows that the failed query was noticed.
        EXPECT_EQ(inventory.gpus[2].architecture, "Unknown");
        EXPECT_EQ(inventory.gpus[2].total_vram_mb, 0.0);
        // The inventory is still in scope and holds the session; the closing brace releases it,
        // and only then is one shutdown expected.
        EXPECT_EQ(count_of(read_all(log), "nvmlShutdown"), 0u);
    }
    EXPECT_EQ(count_of(read_all(log), "nvmlInit_v2 pid"), 1u);
    EXPECT_EQ(count_of(read_all(log), "nvmlShutdown"), 1u);
}

TEST(GpuInventory, ReportsWhyThereAreNoGpus) {
    use_scenario("combined_no_gpus", "");
    GpuInventory none = take_gpu_inventory();
    // Zero devices is an answer, not a failure: the library counts as available and the message
    // explains the empty list.
    EXPECT_TRUE(none.gpu_available);
    EXPECT_EQ(none.device_count, 0u);
    EXPECT_EQ(none.error_msg, "No GPUs found");

    // A failed count ends the session at once; a failed init has none to end.
    const std::string log = use_scenario("combined_count_fails", "device name=A\nfail nvmlDeviceGetCount_v2 3\n");
    // The returned inventory is a temporary, destroyed at the end of this statement, before the
    // log is read.
    EXPECT_FALSE(take_gpu_inventory().gpu_available);
    EXPECT_EQ(count_of(read_all(log), "nvmlShutdown"), 1u);
    const std::string log2 = use_scenario("combined_init_fails", "device name=A\nfail nvmlInit_v2 5\n");
    EXPECT_FALSE(take_gpu_inventory().gpu_available);
    EXPECT_EQ(count_of(read_all(log2), "nvmlShutdown"), 0u);
}

TEST(GpuThread, RecordsOnlyNonZeroReadingsAndThePeakMemoryOfItsProcess) {
    // The thread samples this process, whose id is known only at run time, so the scenario text is
    // built around it.
    const std::string me = std::to_string(getpid());
    // Another process first on each device, so a wrong record stride shows.
    const std::string log = use_scenario(
        "sampling", "device name=A\ndevice name=B\n"
                    "process 0 1 999999999 90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90\n"
                    "process 1 1 999999999 90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90\n"
                    "process 1 " + me + " 2097152 0,40,60\n");
    std::string err;
    const std::vector<GpuSampleBuffer> buffers = sample_self(2, log, 4, err);
    EXPECT_EQ(err, "");
    // Device 0 lists only pid 1, so its large memory and its 90s must leave no trace here.
    EXPECT_FALSE(buffers[0].found);
    EXPECT_EQ(buffers[0].utilisation.count, 0u);
    EXPECT_TRUE(buffers[1].found);
    EXPECT_EQ(buffers[1].memory_bytes, 2097152u);
    // Of 0, 40 and 60 the zero is dropped: count 2 and mean (40 + 60) / 2 = 50. Counting it would
    // give 3 and about 33.3.
    EXPECT_EQ(buffers[1].utilisation.count, 2u);
    EXPECT_EQ(buffers[1].utilisation.max, 60.0);
    EXPECT_EQ(buffers[1].utilisation.mean(), 50.0);
    const std::string calls = read_all(log);
    // Compared with each other, not with a fixed number, so the check holds however many sessions
    // were opened.
    EXPECT_EQ(count_of(calls, "nvmlInit_v2 pid"), count_of(calls, "nvmlShutdown"));
    // Every utilisation query walks the ladder from its first rung.
    EXPECT_NE(calls.find("ts=500 "), std::string::npos);
    EXPECT_NE(calls.find("ts=10000 "), std::string::npos);
}

TEST(GpuThread, WritesOneLineAndRecordsNothingWhenTheLibraryFails) {
    const struct {
        const char* name;
        const char* scenario;
        const char* line;
        std::size_t shutdowns;
    } cases[] = {
        {"thread_init_fails", "device name=A\nfail nvmlInit_v2 5\n",
         "NVML init failed: fake_nvml error 5\n", 0},
        {"thread_handle_fails", "device name=A\ndevice name=B\nfail nvmlDeviceGetHandleByIndex_v2 3 1\n",
         "Failed to get device 1: fake_nvml error 3\n", 1},
    };
    for (const auto& c : cases) {
        const std::string log = use_scenario("combined_" + std::string(c.name), c.scenario);
        std::string err;
        // No ladder is awaited, as a thread that fails during setup logs none and the wait would
        // run to its deadline. The error line is therefore expected even if stop is already set.
        const std::vector<GpuSampleBuffer> buffers = sample_self(2, log, 0, err);
        // The whole text is compared, so a line repeated per device or per round would fail.
        EXPECT_EQ(err, c.line) << c.name;
        for (const GpuSampleBuffer& b : buffers) EXPECT_EQ(b.utilisation.count, 0u) << c.name;
        const std::string calls = read_all(log);
        // A failed init opened no session to close; a failed handle comes after a successful init,
        // so that session must be shut down once.
        EXPECT_EQ(count_of(calls, "nvmlShutdown"), c.shutdowns) << c.name;
        // Only device 1's handle fails, yet device 0 must not be queried either: one missing
        // handle ends the sampling for both.
        EXPECT_EQ(calls.find("nvmlDeviceGetComputeRunningProcesses_v3"), std::string::npos) << c.name;
    }
}

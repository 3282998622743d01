// The engine's GPU sampling of member pids against the GPU library test
// double: which samples and processes count, the cursor, unknown figures and
// balanced sessions.
#include "double_scenario.h"
#include "gpu_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace taskgauge;
using namespace test_support;

namespace {

// Two devices. A non-member (111) comes first on device 0 so a wrong record
// stride shows; 222 has two samples since the start, of which the newer
// (listed first) counts; 222's memory on device 1 is the library's "not available".
constexpr const char* kTwoBusyDevices =
    "device total=1000 name=Fake A\n"
    "device total=2000 name=Fake B\n"
    "process 0 111 1000\n"
    "process 0 222 2048\n"
    "process 0 333 4096\n"
    "process 1 222 na\n"
    "process 1 444 512\n"
    "sample 0 111 1000 90\n"
    "sample 0 222 2000 40\n"
    "sample 0 222 1000 30\n"
    "sample 0 333 1500 25\n"
    "sample 1 222 1000 80\n"
    "sample 1 444 1200 70\n";

using Util = std::optional<double>;
using Memory = std::optional<std::uint64_t>;

std::vector<GpuMemberReading> sample_once(GpuMemberSampler& sampler, const std::vector<int>& pids) {
    std::vector<GpuMemberReading> out;
    sampler.sample(pids, out);
    return out;
}

}  // namespace

TEST(GpuMembers, SumsTheNewestSampleAndTheMemoryOfMembersOnly) {
    use_scenario("engine_members", kTwoBusyDevices);
    const struct {
        std::vector<int> members;
        Util util0;
        Memory memory0;
        Util util1;
        Memory memory1;
    } cases[] = {
        {{222}, 40.0, 2048u, 80.0, std::nullopt},
        {{222, 333}, 65.0, 6144u, 80.0, std::nullopt},
        {{111, 444}, 90.0, 1000u, 70.0, 512u},
        {{444}, 0.0, 0u, 70.0, 512u},
        // Two members that together claim more than the whole device.
        {{222, 444}, 40.0, 2048u, 100.0, std::nullopt},
        {{}, 0.0, 0u, 0.0, 0u},
        {{-1, 5}, 0.0, 0u, 0.0, 0u},
    };
    for (const auto& c : cases) {
        // A fresh sampler per case: its cursor starts before every sample.
        GpuMemberSampler sampler;
        ASSERT_TRUE(sampler.available()) << sampler.error();
        const std::vector<GpuMemberReading> out = sample_once(sampler, c.members);
        ASSERT_EQ(out.size(), 2u);
        const std::string label = ::testing::PrintToString(c.members);
        EXPECT_EQ(out[0].util_percent, c.util0) << label;
        EXPECT_EQ(out[0].memory_bytes, c.memory0) << label;
        EXPECT_EQ(out[1].util_percent, c.util1) << label;
        EXPECT_EQ(out[1].memory_bytes, c.memory1) << label;
    }
}

TEST(GpuMembers, DescribesDevicesAndBalancesItsSession) {
    const std::string log = use_scenario("engine_devices", kTwoBusyDevices);
    {
        GpuMemberSampler sampler;
        EXPECT_TRUE(sampler.available());
        EXPECT_EQ(sampler.error(), "");
        ASSERT_EQ(sampler.devices().size(), 2u);
        EXPECT_EQ(sampler.devices()[1].index, 1u);
        EXPECT_EQ(sampler.devices()[1].name, "Fake B");
        EXPECT_EQ(sampler.devices()[1].total_memory_bytes, 2000u);
        sample_once(sampler, {222});
        sample_once(sampler, {222});
        EXPECT_EQ(count_of(read_all(log), "nvmlShutdown"), 0u);
    }
    const std::string calls = read_all(log);
    EXPECT_EQ(count_of(calls, "nvmlInit_v2 pid"), 1u);
    EXPECT_EQ(count_of(calls, "nvmlShutdown"), 1u);
}

TEST(GpuMembers, TheCursorNeverReadsASampleTwice) {
    const std::string log = use_scenario("engine_cursor", kTwoBusyDevices);
    GpuMemberSampler sampler;
    const std::vector<GpuMemberReading> first = sample_once(sampler, {222, 333});
    EXPECT_EQ(first[0].util_percent, 65.0);
    EXPECT_EQ(first[1].util_percent, 80.0);
    // Nothing is newer than what the first sample read: the library says
    // "not found", which is no load, not an unknown one. Memory is a list
    // of the moment, so it stays.
    for (int round = 0; round < 2; ++round) {
        const std::vector<GpuMemberReading> later = sample_once(sampler, {222, 333});
        EXPECT_EQ(later[0].util_percent, 0.0) << round;
        EXPECT_EQ(later[1].util_percent, 0.0) << round;
        EXPECT_EQ(later[0].memory_bytes, 6144u) << round;
    }
    // The cursor is the newest stamp the device returned, whoever's it was.
    const std::string calls = read_all(log);
    EXPECT_NE(calls.find("dev=0 count=128 ts=0 -> 0"), std::string::npos);
    EXPECT_NE(calls.find("dev=0 count=128 ts=2000 -> 6"), std::string::npos);
    EXPECT_NE(calls.find("dev=1 count=128 ts=1200 -> 6"), std::string::npos);
}

TEST(GpuMembers, AFailedQueryMakesOnlyItsOwnFigureUnknown) {
    const struct {
        const char* name;
        const char* failures;
        Util util0;
        Memory memory0;
        Util util1;
        Memory memory1;
    } cases[] = {
        {"engine_util_fails", "fail nvmlDeviceGetProcessUtilization 3 1\n", 25.0, 4096u,
         std::nullopt, 512u},
        {"engine_list_fails", "fail nvmlDeviceGetComputeRunningProcesses_v3 3 0\n", 25.0,
         std::nullopt, 70.0, 512u},
        {"engine_handle_fails", "fail nvmlDeviceGetHandleByIndex_v2 3 0\n", std::nullopt,
         std::nullopt, 70.0, 512u},
    };
    for (const auto& c : cases) {
        use_scenario(c.name, std::string(kTwoBusyDevices) + c.failures);
        GpuMemberSampler sampler;
        ASSERT_TRUE(sampler.available()) << c.name;
        const std::vector<GpuMemberReading> out = sample_once(sampler, {333, 444});
        ASSERT_EQ(out.size(), 2u) << c.name;
        EXPECT_EQ(out[0].util_percent, c.util0) << c.name;
        EXPECT_EQ(out[0].memory_bytes, c.memory0) << c.name;
        EXPECT_EQ(out[1].util_percent, c.util1) << c.name;
        EXPECT_EQ(out[1].memory_bytes, c.memory1) << c.name;
    }
}

// More processes and samples than the first buffer holds, the members last:
// only a read of the whole list finds both.
TEST(GpuMembers, ListsLongerThanTheFirstBufferAreReadWhole) {
    std::string body = "device name=Crowded\n";
    for (int pid = 1000; pid < 1300; ++pid) {
        body += "process 0 " + std::to_string(pid) + " 1\n";
        body += "sample 0 " + std::to_string(pid) + " 100 1\n";
    }
    body += "process 0 5000 4096\nsample 0 5000 100 33\n";
    use_scenario("engine_crowded", body);
    GpuMemberSampler sampler;
    const std::vector<GpuMemberReading> out = sample_once(sampler, {1299, 5000});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].util_percent, 34.0);
    EXPECT_EQ(out[0].memory_bytes, 4097u);
}

TEST(GpuMembers, SaysWhyWhenTheLibraryCannotServe) {
    const struct {
        const char* name;
        const char* scenario;
        bool available;
        const char* error;
        std::size_t shutdowns;
    } cases[] = {
        {"engine_init_fails", "device name=A\nfail nvmlInit_v2 5\n", false,
         "GPU management library could not be initialised: fake_nvml error 5", 0},
        {"engine_count_fails", "device name=A\nfail nvmlDeviceGetCount_v2 3\n", false,
         "GPU devices could not be counted: fake_nvml error 3", 1},
        {"engine_no_gpus", "", true, "No GPUs found", 1},
    };
    for (const auto& c : cases) {
        const std::string log = use_scenario(c.name, c.scenario);
        {
            GpuMemberSampler sampler;
            EXPECT_EQ(sampler.available(), c.available) << c.name;
            EXPECT_EQ(sampler.error(), c.error) << c.name;
            EXPECT_TRUE(sampler.devices().empty()) << c.name;
            std::vector<GpuMemberReading> out(3);
            sampler.sample({1}, out);
            EXPECT_TRUE(out.empty()) << c.name;
        }
        EXPECT_EQ(count_of(read_all(log), "nvmlShutdown"), c.shutdowns) << c.name;
    }
}

TEST(NoLibrary, TheSamplerIsUnavailableAndNamesTheLibrary) {
    if (nvml::library_loaded()) GTEST_SKIP() << "a GPU library is installed here";
    GpuMemberSampler sampler;
    EXPECT_FALSE(sampler.available());
    EXPECT_NE(sampler.error().find("libnvidia-ml.so.1 could not be loaded"), std::string::npos)
        << sampler.error();
    std::vector<GpuMemberReading> out;
    sampler.sample({1}, out);
    EXPECT_TRUE(out.empty());
}

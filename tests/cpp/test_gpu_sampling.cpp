// The GPU side's pure parts: the architecture table, the running
// aggregates and the summary of what the sampling thread recorded.
#include "gpu_sampling.h"
#include "running_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace taskgauge;

TEST(ArchitectureName, FollowsTheComputeCapabilityTable) {
    const struct {
        int major;
        int minor;
        const char* name;
    } cases[] = {
        {8, 0, "Ampere"}, {8, 9, "Ada Lovelace"}, {8, 6, "Unknown"}, {7, 5, "Turing"},
        {7, 0, "Volta"},  {7, 2, "Unknown"},      {6, 1, "Pascal"},  {6, 0, "Pascal"},
        {9, 0, "Unknown"}, {5, 2, "Unknown"},     {-1, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(architecture_name(c.major, c.minor), c.name) << c.major << "." << c.minor;
    }
}

// Keeping only max, sum and count must give the same bits as reducing a
// stored series afterwards (sum from 0.0 in order, then divide).
TEST(RunningStats, MatchesReducingTheStoredSeriesToTheBit) {
    const std::vector<std::vector<double>> series = {
        {},
        {0.0},
        {40.0, 60.0},
        {0.1, 0.2, 0.3, 1e16, -1e16, 0.7},
        {99.99, 12.5, 200.000001, 3.0, 3.0, 0.0},
    };
    for (const std::vector<double>& values : series) {
        RunningStats stats;
        double max = 0.0;
        double sum = 0.0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            stats.add(values[i]);
            max = i == 0 || values[i] > max ? values[i] : max;
            sum += values[i];
        }
        const double mean = values.empty() ? 0.0 : sum / double(values.size());
        EXPECT_EQ(stats.count, values.size());
        EXPECT_EQ(stats.max, max);
        EXPECT_EQ(stats.mean(), mean);
    }
}

TEST(SummarizeGpuSamples, FillsEachGpuFromItsBuffer) {
    std::vector<GpuInfo> gpus(3);
    gpus[0].name = "kept";
    std::vector<GpuSampleBuffer> buffers(3);
    // GPU 1: listed with memory, utilisation 40 and 60 recorded.
    buffers[1].found = true;
    buffers[1].memory_bytes = 3u << 20;
    buffers[1].utilisation.add(40.0);
    buffers[1].utilisation.add(60.0);
    // GPU 2: a fractional maximum is cut toward zero.
    buffers[2].utilisation.add(99.9);
    std::string error;
    summarize_gpu_samples(true, buffers, gpus, error);

    EXPECT_EQ(error, "");
    EXPECT_EQ(gpus[0].name, "kept");
    EXPECT_FALSE(gpus[0].process_found);
    EXPECT_FALSE(gpus[0].process_has_memory);
    EXPECT_EQ(gpus[0].gpu_util_max, 0u);
    EXPECT_EQ(gpus[0].gpu_util_mean, 0.0);

    EXPECT_TRUE(gpus[1].process_found);
    EXPECT_TRUE(gpus[1].process_has_memory);
    EXPECT_EQ(gpus[1].memory_used_bytes, 3u << 20);
    EXPECT_EQ(gpus[1].gpu_util_mean, 50.0);
    EXPECT_EQ(gpus[1].gpu_util_max, 60u);

    EXPECT_EQ(gpus[2].gpu_util_max, 99u);
    EXPECT_FALSE(gpus[2].process_found);
}

TEST(SummarizeGpuSamples, WithoutTheLibraryGivesTheGenericText) {
    std::vector<GpuInfo> gpus;
    std::string error = "NVML init failed: something";
    summarize_gpu_samples(false, {}, gpus, error);
    EXPECT_EQ(error, "No GPU support available or NVML initialization failed");
    EXPECT_TRUE(gpus.empty());
}

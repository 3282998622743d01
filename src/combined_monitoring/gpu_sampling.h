// The GPU side of a monitoring run: the inventory taken before sampling, the
// thread that polls every GPU for the child's process id, and the summary
// that turns what the thread saw into one GpuInfo per GPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nvml_api.h"
#include "nvml_session.h"
#include "running_stats.h"

namespace taskgauge {

// One GPU's entry in a run's result.
struct GpuInfo {
    std::string name;
    std::string architecture;
    double total_vram_mb = 0.0;      // bytes × 2^-20
    double gpu_util_mean = 0.0;      // percent, over the recorded samples
    std::uint32_t gpu_util_max = 0;  // percent
    bool process_found = false;      // the child was listed among the GPU's compute processes
    bool process_has_memory = false;
    std::uint64_t memory_used_bytes = 0;  // peak seen for the child
};

// What the sampling thread records for one GPU. Only the thread writes it
// while it runs; the monitor reads it after the join.
struct GpuSampleBuffer {
    RunningStats utilisation;  // non-zero SM utilisation samples of the child
    unsigned long long memory_bytes = 0;
    bool found = false;
};

// "Ampere", "Ada Lovelace", "Turing", "Volta", "Pascal" or "Unknown".
std::string architecture_name(int major, int minor);

struct GpuInventory {
    // The library was initialised and counted its devices (also when 0).
    bool gpu_available = false;
    unsigned int device_count = 0;
    std::vector<GpuInfo> gpus;
    std::string error_msg;  // "No GPUs found", or why the library is unusable
    // The inventory's own initialisation, kept until the run's GPU work is over.
    NvmlSession session;
};

// Initialises the library, counts and describes the GPUs. Raises nothing.
GpuInventory take_gpu_inventory();

// Polls every GPU for pid until stop_flag is set or pid can no longer be
// signalled, pausing `interval` seconds after each round of queries. Its
// failures are lines on standard error; it records nothing then.
void background_monitor_pid(unsigned int pid, double interval, std::atomic<bool>& stop_flag,
                            std::vector<GpuSampleBuffer>& buffers, unsigned int device_count);

// Fills each GpuInfo from its buffer, or, when the library was not
// available, sets the generic error text.
void summarize_gpu_samples(bool gpu_available, const std::vector<GpuSampleBuffer>& buffers,
                           std::vector<GpuInfo>& gpus, std::string& error_msg);

}  // namespace taskgauge

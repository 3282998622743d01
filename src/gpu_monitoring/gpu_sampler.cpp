// Per-process GPU SM utilisation sampler.
#include "gpu_sampler.h"

#include "gpu_queries.h"

namespace taskgauge {

// Opens a library session, resolves the GPU index to a device handle, takes one memory figure and
// then makes num_samples attempts at a utilisation reading, which summarise_samples reduces into
// the record. A failed session or handle returns early with the figures still at their defaults.
// Memory and utilisation are looked up independently, so process_has_memory can be true while
// process_found stays false.
GpuUtilStats method1_enhanced_nvml(unsigned int pid, unsigned int gpu_index,
                                   unsigned int num_samples, double interval_seconds) {
    GpuUtilStats stats;
    stats.method_used = "Enhanced NVML";
    stats.monitored_pid = pid;

    const NvmlSession session = NvmlSession::open();
    if (!session.ok()) {
        stats.error_msg = "NVML init failed: " + nvml_error_text(session.status());
        return stats;
    }
    nvmlDevice_t device = nullptr;
    const nvmlReturn_t handle_status = nvmlDeviceGetHandleByIndex_v2(gpu_index, &device);
    if (handle_status != NVML_SUCCESS) {
        stats.error_msg = "Failed to get device: " + nvml_error_text(handle_status);
        return stats;
    }

    ProcessBuffer processes{};
    if (auto bytes = process_memory_bytes(device, pid, processes)) {
        stats.process_has_memory = true;
        stats.memory_used_bytes = *bytes;
    }

    UtilisationBuffer utilisation{};
    std::vector<std::uint32_t> readings;
    for (unsigned int i = 0; i < num_samples; ++i) {
        if (auto reading = sm_utilisation_reading(device, pid, utilisation)) {
            readings.push_back(*reading);
            stats.process_found = true;
        }
        // No pause follows the last attempt: 10 samples 0.1 s apart sleep 9 times, about 0.9 s in
        // all.
        if (i + 1 < num_samples) pause_for(interval_seconds);
    }
    summarise_samples(std::vector<double>(readings.begin(), readings.end()), stats);
    return stats;
}

}  // namespace taskgauge

// The compute processes that run on one GPU.
#include "process_listing.h"

#include "gpu_queries.h"

#include <algorithm>

namespace taskgauge {

// Resolves the GPU index within a library session and copies the pid and memory of each entry from
// a single process query. Every failure returns before the first entry is added.
std::vector<GpuProcess> list_compute_processes(unsigned int gpu_index) {
    std::vector<GpuProcess> listed;
    const NvmlSession session = NvmlSession::open();
    if (!session.ok()) return listed;
    nvmlDevice_t device = nullptr;
    if (nvmlDeviceGetHandleByIndex_v2(gpu_index, &device) != NVML_SUCCESS) return listed;

    ProcessBuffer entries{};
    // Goes in as the buffer's capacity, 128, and comes back as the number of entries the library
    // filled.
    unsigned int count = kQueryCapacity;
    if (nvmlDeviceGetComputeRunningProcesses_v3(device, &count, entries.data()) != NVML_SUCCESS) {
        return listed;
    }
    count = std::min(count, kQueryCapacity);
    for (unsigned int i = 0; i < count; ++i) {
        listed.push_back(GpuProcess{entries[i].pid, entries[i].usedGpuMemory});
    }
    return listed;
}

}  // namespace taskgauge

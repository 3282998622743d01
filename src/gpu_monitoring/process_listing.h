// The compute processes that run on one GPU, as the library lists them.
#pragma once

#include <cstdint>
#include <vector>

namespace taskgauge {

struct GpuProcess {
    unsigned int pid = 0;
    std::uint64_t used_memory_bytes = 0;
};

// In the library's order. Empty when the library cannot be initialised, the
// index names no device, or the process query fails: never a partial list.
std::vector<GpuProcess> list_compute_processes(unsigned int gpu_index);

}  // namespace taskgauge

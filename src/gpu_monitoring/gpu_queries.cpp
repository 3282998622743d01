// Shared GPU library queries and the pause between samples.
#include "gpu_queries.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

namespace taskgauge {

std::string nvml_error_text(nvmlReturn_t status) {
    const char* text = nvmlErrorString(status);
    return text != nullptr ? text : "";
}

std::optional<std::uint64_t> process_memory_bytes(nvmlDevice_t device, unsigned int pid,
                                                  ProcessBuffer& entries) {
    unsigned int count = kQueryCapacity;
    if (nvmlDeviceGetComputeRunningProcesses_v3(device, &count, entries.data()) != NVML_SUCCESS) {
        return std::nullopt;
    }
    // A count above the buffer would be a library fault; never read past it.
    count = std::min(count, kQueryCapacity);
    for (unsigned int i = 0; i < count; ++i) {
        if (entries[i].pid == pid) return entries[i].usedGpuMemory;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> sm_utilisation_reading(nvmlDevice_t device, unsigned int pid,
                                                    UtilisationBuffer& samples) {
    for (unsigned long long last_seen : kLastSeenLadder) {
        unsigned int count = kQueryCapacity;
        if (nvmlDeviceGetProcessUtilization(device, samples.data(), &count, last_seen) !=
            NVML_SUCCESS) {
            continue;
        }
        count = std::min(count, kQueryCapacity);
        for (unsigned int i = 0; i < count; ++i) {
            // An idle sample says nothing about the process's load; a later,
            // non-zero one or a wider stamp may.
            if (samples[i].pid == pid && samples[i].smUtil != 0) return samples[i].smUtil;
        }
    }
    return std::nullopt;
}

void pause_for(double seconds) {
    if (!(seconds > 0)) return;
    timespec request{};
    // An interval beyond time_t would make the conversion undefined.
    constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<std::time_t>::max() / 2);
    if (seconds >= kMaxSeconds) {
        request.tv_sec = static_cast<std::time_t>(kMaxSeconds);
    } else {
        const double whole = std::trunc(seconds);
        request.tv_sec = static_cast<std::time_t>(whole);
        // The product can round up to a whole second, which nanosleep rejects.
        request.tv_nsec = std::min(static_cast<long>((seconds - whole) * 1e9), 999999999L);
    }
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

}  // namespace taskgauge

// The function runner's sampling thread.
#include "background_monitor.h"

#include "gpu_queries.h"

#include <new>

#include <signal.h>
#include <sys/types.h>

namespace taskgauge {

void background_monitor_pid(unsigned int pid, unsigned int gpu_index, double interval,
                            std::atomic<bool>& stop, std::vector<double>& samples,
                            std::atomic<std::uint64_t>& peak_memory, std::atomic<bool>& found) {
    const NvmlSession session = NvmlSession::open();
    if (!session.ok()) return;
    nvmlDevice_t device = nullptr;
    if (nvmlDeviceGetHandleByIndex_v2(gpu_index, &device) != NVML_SUCCESS) return;

    ProcessBuffer processes{};
    UtilisationBuffer utilisation{};
    // An ended child that has not been reaped yet still passes kill(pid, 0),
    // so in practice the runner's stop flag ends the loop.
    while (!stop.load() && kill(static_cast<pid_t>(pid), 0) == 0) {
        if (auto bytes = process_memory_bytes(device, pid, processes)) {
            found.store(true);
            // The only writer: a load and a store need no compare-and-swap.
            if (*bytes > peak_memory.load()) peak_memory.store(*bytes);
        }
        if (auto reading = sm_utilisation_reading(device, pid, utilisation)) {
            // An exception leaving a thread's function ends the process; out
            // of memory, the samples taken so far are the result.
            try {
                samples.push_back(static_cast<double>(*reading));
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        pause_for(interval);
    }
}

}  // namespace taskgauge

// GPU inventory, sampling thread and summary (see gpu_sampling.h). The
// thread never touches a Python object; it shares only the stop flag and
// the buffers, which the monitor reads after joining it.
#include "gpu_sampling.h"

#include "file_io.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

namespace taskgauge {

std::string architecture_name(int major, int minor) {
    if (major == 8 && minor == 0) return "Ampere";
    if (major == 8 && minor == 9) return "Ada Lovelace";
    if (major == 7 && minor == 5) return "Turing";
    if (major == 7 && minor == 0) return "Volta";
    if (major == 6) return "Pascal";
    return "Unknown";
}

GpuInventory take_gpu_inventory() {
    GpuInventory inventory;
    NvmlSession session = NvmlSession::open();
    if (!session.ok()) return inventory;
    unsigned int count = 0;
    if (nvmlDeviceGetCount_v2(&count) != NVML_SUCCESS) return inventory;  // session ends here
    inventory.gpu_available = true;
    inventory.device_count = count;
    inventory.session = std::move(session);
    if (count == 0) {
        inventory.error_msg = "No GPUs found";
        return inventory;
    }
    inventory.gpus.resize(count);
    for (unsigned int i = 0; i < count; ++i) {
        GpuInfo& gpu = inventory.gpus[i];
        nvmlDevice_t handle = nullptr;
        if (nvmlDeviceGetHandleByIndex_v2(i, &handle) != NVML_SUCCESS) continue;
        std::array<char, 64> name{};
        if (nvmlDeviceGetName(handle, name.data(), unsigned(name.size())) == NVML_SUCCESS) {
            name.back() = '\0';
            gpu.name = name.data();
        } else {
            gpu.name = "Unknown";
        }
        int major = 0;
        int minor = 0;
        gpu.architecture = nvmlDeviceGetCudaComputeCapability(handle, &major, &minor) == NVML_SUCCESS
                               ? architecture_name(major, minor)
                               : "Unknown";
        nvmlMemory_t memory{};
        if (nvmlDeviceGetMemoryInfo(handle, &memory) == NVML_SUCCESS) {
            gpu.total_vram_mb = std::ldexp(double(memory.total), -20);
        }
    }
    return inventory;
}

namespace {

// The library reports utilisation only for samples newer than the time
// stamp it is given; these are passed as they stand, and the first that
// yields a non-zero reading of the process ends the search.
constexpr std::array<unsigned long long, 5> kLastSeenLadder = {500, 1000, 2000, 5000, 10000};
constexpr unsigned int kQueryEntries = 128;

// Relative sleep, resumed with the remaining time after a signal. False on
// any other failure.
bool pause_for(double seconds) {
    // Clamped like the monitor's own sleep: a huge interval must not
    // overflow time_t.
    const double whole = std::min(std::trunc(seconds), 3.0e13);
    timespec left{};
    left.tv_sec = time_t(whole);
    left.tv_nsec = whole < 3.0e13 ? long((seconds - whole) * 1e9) : 0;
    while (::nanosleep(&left, &left) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void sample_device(unsigned int pid, nvmlDevice_t device, GpuSampleBuffer& buffer,
                   std::array<nvmlProcessInfo_t, kQueryEntries>& processes,
                   std::array<nvmlProcessUtilizationSample_t, kQueryEntries>& samples) {
    unsigned int count = kQueryEntries;
    if (nvmlDeviceGetComputeRunningProcesses_v3(device, &count, processes.data()) == NVML_SUCCESS) {
        const unsigned int listed = std::min(count, kQueryEntries);
        for (unsigned int k = 0; k < listed; ++k) {
            if (processes[k].pid != pid) continue;
            buffer.found = true;
            buffer.memory_bytes = std::max(buffer.memory_bytes, processes[k].usedGpuMemory);
            break;
        }
    }
    for (unsigned long long last_seen : kLastSeenLadder) {
        count = kQueryEntries;
        if (nvmlDeviceGetProcessUtilization(device, samples.data(), &count, last_seen) !=
                NVML_SUCCESS ||
            count == 0) {
            continue;
        }
        const unsigned int returned = std::min(count, kQueryEntries);
        for (unsigned int k = 0; k < returned; ++k) {
            if (samples[k].pid == pid && samples[k].smUtil != 0) {
                buffer.utilisation.add(double(samples[k].smUtil));
                return;
            }
        }
    }
}

}  // namespace

void background_monitor_pid(unsigned int pid, double interval, std::atomic<bool>& stop_flag,
                            std::vector<GpuSampleBuffer>& buffers, unsigned int device_count) {
    const NvmlSession session = NvmlSession::open();
    if (!session.ok()) {
        write_stderr_line(std::string("NVML init failed: ") + nvmlErrorString(session.status()));
        return;
    }
    std::vector<nvmlDevice_t> devices(device_count, nullptr);
    for (unsigned int i = 0; i < device_count; ++i) {
        const nvmlReturn_t status = nvmlDeviceGetHandleByIndex_v2(i, &devices[i]);
        if (status != NVML_SUCCESS) {
            write_stderr_line("Failed to get device " + std::to_string(i) + ": " +
                              nvmlErrorString(status));
            return;
        }
    }
    // Query buffers live on this thread's stack: a round allocates nothing.
    std::array<nvmlProcessInfo_t, kQueryEntries> processes{};
    std::array<nvmlProcessUtilizationSample_t, kQueryEntries> samples{};
    while (!stop_flag.load()) {
        // An ended but unreaped child still passes; the stop flag ends us then.
        if (::kill(pid_t(pid), 0) != 0) break;
        for (unsigned int i = 0; i < device_count; ++i) {
            sample_device(pid, devices[i], buffers[i], processes, samples);
        }
        if (interval > 0.0) pause_for(interval);
    }
}

void summarize_gpu_samples(bool gpu_available, const std::vector<GpuSampleBuffer>& buffers,
                           std::vector<GpuInfo>& gpus, std::string& error_msg) {
    if (!gpu_available) {
        error_msg = "No GPU support available or NVML initialization failed";
        return;
    }
    for (std::size_t i = 0; i < gpus.size() && i < buffers.size(); ++i) {
        const GpuSampleBuffer& buffer = buffers[i];
        GpuInfo& gpu = gpus[i];
        gpu.memory_used_bytes = buffer.memory_bytes;
        gpu.process_found = buffer.found;
        gpu.process_has_memory = buffer.memory_bytes != 0;
        if (buffer.utilisation.count > 0) {
            gpu.gpu_util_max = std::uint32_t(buffer.utilisation.max);
            gpu.gpu_util_mean = buffer.utilisation.mean();
        }
    }
}

}  // namespace taskgauge

// The engine's GPU readings of a measured tree: per device, the SM
// utilisation and the GPU memory of all member pids at each sample.
#pragma once

#include "nvml_api.h"
#include "nvml_session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskgauge {

struct GpuDevice {
    unsigned int index = 0;
    std::string name;  // "Unknown" when the library would not say
    std::uint64_t total_memory_bytes = 0;
};

// One device's reading for the members at one sample; nullopt = unknown.
struct GpuMemberReading {
    std::optional<double> util_percent;
    std::optional<std::uint64_t> memory_bytes;
};

// Owns one library session (init once, shutdown exactly once in the
// destructor) and a per-device utilisation cursor. Never throws for library
// failures; never prints.
class GpuMemberSampler {
public:
    // Initialises the library, counts and describes the devices.
    GpuMemberSampler();
    GpuMemberSampler(const GpuMemberSampler&) = delete;
    GpuMemberSampler& operator=(const GpuMemberSampler&) = delete;

    // The library was initialised and counted its devices (also when 0).
    bool available() const { return available_; }
    // Why the library is not available, or "No GPUs found"; else empty.
    const std::string& error() const { return error_; }
    const std::vector<GpuDevice>& devices() const { return devices_; }

    // One reading per device, in index order, for the members (pids sorted
    // ascending). Utilisation: the sum over members of each one's newest
    // smUtil among the samples newer than the device's cursor, capped at 100;
    // 0 when the query worked but no member has a new sample; unknown when it
    // failed. Memory: the sum of the members' used memory in the device's
    // process list; 0 when no member is listed; unknown when the query failed
    // or a member's figure is the library's "not available". Empty when the
    // library is not available.
    void sample(const std::vector<int>& member_pids, std::vector<GpuMemberReading>& out);

private:
    NvmlSession session_;
    bool available_ = false;
    std::string error_;
    std::vector<GpuDevice> devices_;
    std::vector<nvmlDevice_t> handles_;  // null where the handle could not be had
    // Per device: the newest sample time stamp the library has returned, so
    // the next query asks only for samples after it.
    std::vector<unsigned long long> cursors_;
    // Query buffers kept between samples, so a sample allocates nothing
    // unless a device lists more entries than ever before.
    std::vector<nvmlProcessUtilizationSample_t> util_buffer_;
    std::vector<nvmlProcessInfo_t> process_buffer_;
};

}  // namespace taskgauge

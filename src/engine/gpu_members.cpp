// GPU sampling of the member pids of a measured tree (see gpu_members.h).
#include "gpu_members.h"

#include <algorithm>
#include <array>
#include <limits>

namespace taskgauge {
namespace {

constexpr std::size_t kInitialEntries = 128;

std::string library_text(nvmlReturn_t status) {
    const char* text = nvmlErrorString(status);
    return text != nullptr ? text : "unknown error";
}

bool is_member(const std::vector<int>& sorted_pids, unsigned int pid) {
    // A pid above INT_MAX cannot be a member; the cast would alias it to one.
    if (pid > unsigned(std::numeric_limits<int>::max())) return false;
    return std::binary_search(sorted_pids.begin(), sorted_pids.end(), int(pid));
}

// Runs a list query into `buffer`. The library answers a buffer too small
// with a failure and the count it needs; the list may grow between the two
// calls, so the retry asks for some room beyond that count, and only once:
// a list that keeps outgrowing its buffer is an unknown reading, not a loop.
// On success returns how many entries were written, never more than fit.
template <typename Entry, typename Query>
std::optional<std::size_t> list_query(std::vector<Entry>& buffer, Query query,
                                      nvmlReturn_t& status) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned int count = unsigned(buffer.size());
        status = query(buffer.data(), &count);
        if (status == NVML_SUCCESS) return std::min<std::size_t>(count, buffer.size());
        if (attempt > 0 || count <= buffer.size()) return std::nullopt;
        buffer.resize(std::size_t(count) + count / 4 + 8);
    }
    return std::nullopt;
}

}  // namespace

GpuMemberSampler::GpuMemberSampler()
    : util_buffer_(kInitialEntries), process_buffer_(kInitialEntries) {
    session_ = NvmlSession::open();
    if (!session_.ok()) {
        error_ = "GPU management library could not be initialised: " +
                 library_text(session_.status());
        return;
    }
    unsigned int count = 0;
    const nvmlReturn_t counted = nvmlDeviceGetCount_v2(&count);
    if (counted != NVML_SUCCESS) {
        error_ = "GPU devices could not be counted: " + library_text(counted);
        return;
    }
    available_ = true;
    if (count == 0) error_ = "No GPUs found";
    devices_.resize(count);
    handles_.assign(count, nullptr);
    cursors_.assign(count, 0);
    for (unsigned int i = 0; i < count; ++i) {
        GpuDevice& device = devices_[i];
        device.index = i;
        device.name = "Unknown";
        if (nvmlDeviceGetHandleByIndex_v2(i, &handles_[i]) != NVML_SUCCESS) {
            handles_[i] = nullptr;
            continue;
        }
        std::array<char, 96> name{};
        if (nvmlDeviceGetName(handles_[i], name.data(), unsigned(name.size())) == NVML_SUCCESS) {
            name.back() = '\0';
            device.name = name.data();
        }
        nvmlMemory_t memory{};
        if (nvmlDeviceGetMemoryInfo(handles_[i], &memory) == NVML_SUCCESS) {
            device.total_memory_bytes = memory.total;
        }
    }
}

void GpuMemberSampler::sample(const std::vector<int>& member_pids,
                              std::vector<GpuMemberReading>& out) {
    out.assign(handles_.size(), GpuMemberReading{});
    for (std::size_t d = 0; d < handles_.size(); ++d) {
        const nvmlDevice_t handle = handles_[d];
        if (handle == nullptr) continue;
        GpuMemberReading& reading = out[d];

        nvmlReturn_t status = NVML_SUCCESS;
        const std::optional<std::size_t> samples = list_query(
            util_buffer_,
            [&](nvmlProcessUtilizationSample_t* entries, unsigned int* count) {
                return nvmlDeviceGetProcessUtilization(handle, entries, count, cursors_[d]);
            },
            status);
        if (samples) {
            // A process may have several samples since the cursor; only its
            // newest counts, as it is the load the process has now.
            struct Newest {
                unsigned int pid;
                unsigned long long time_stamp;
                unsigned int sm;
            };
            std::vector<Newest> newest;
            unsigned long long cursor = cursors_[d];
            for (std::size_t i = 0; i < *samples; ++i) {
                const nvmlProcessUtilizationSample_t& s = util_buffer_[i];
                // The library returns only samples after the stamp; one that
                // is not would be read a second time, so it is dropped.
                if (s.timeStamp <= cursors_[d]) continue;
                cursor = std::max(cursor, s.timeStamp);
                if (!is_member(member_pids, s.pid)) continue;
                auto found = std::find_if(newest.begin(), newest.end(),
                                          [&](const Newest& n) { return n.pid == s.pid; });
                if (found == newest.end()) {
                    newest.push_back({s.pid, s.timeStamp, s.smUtil});
                } else if (s.timeStamp > found->time_stamp) {
                    *found = {s.pid, s.timeStamp, s.smUtil};
                }
            }
            cursors_[d] = cursor;
            double sum = 0.0;
            for (const Newest& n : newest) sum += double(n.sm);
            // Members sharing the device cannot use more than all of it.
            reading.util_percent = std::min(sum, 100.0);
        } else if (status == NVML_ERROR_NOT_FOUND) {
            // The library's way of saying no process ran since the cursor.
            reading.util_percent = 0.0;
        }

        const std::optional<std::size_t> listed = list_query(
            process_buffer_,
            [&](nvmlProcessInfo_t* entries, unsigned int* count) {
                return nvmlDeviceGetComputeRunningProcesses_v3(handle, count, entries);
            },
            status);
        if (!listed) continue;
        std::uint64_t memory = 0;
        bool known = true;
        for (std::size_t i = 0; i < *listed; ++i) {
            const nvmlProcessInfo_t& p = process_buffer_[i];
            if (!is_member(member_pids, p.pid)) continue;
            if (p.usedGpuMemory == NVML_VALUE_NOT_AVAILABLE) {
                known = false;
                break;
            }
            memory += p.usedGpuMemory;
        }
        if (known) reading.memory_bytes = memory;
    }
}

}  // namespace taskgauge

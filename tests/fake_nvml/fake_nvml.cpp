// The GPU library test double: built as libnvidia-ml.so.1, it answers the
// entry points taskgauge uses from a scenario file (see README.md) and logs
// every call, so tests can give the product GPUs, processes and failures.
#include "fake_nvml_scenario.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The product's nvml_api.h cannot be included here: it declares these entry
// points hidden, and GCC ignores (with a -Wattributes error) a later default
// visibility. So the records are repeated, and every field offset is pinned
// to the library's ABI, which nvml_api.h pins by size.
extern "C" {
typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;
typedef struct {
    unsigned int pid;
    unsigned long long usedGpuMemory;
    unsigned int gpuInstanceId;
    unsigned int computeInstanceId;
} nvmlProcessInfo_t;
typedef struct {
    unsigned int pid;
    unsigned long long timeStamp;
    unsigned int smUtil;
    unsigned int memUtil;
    unsigned int encUtil;
    unsigned int decUtil;
} nvmlProcessUtilizationSample_t;
}

static_assert(sizeof(nvmlMemory_t) == 24 && offsetof(nvmlMemory_t, free) == 8 &&
              offsetof(nvmlMemory_t, used) == 16);
static_assert(sizeof(nvmlProcessInfo_t) == 24 && offsetof(nvmlProcessInfo_t, usedGpuMemory) == 8 &&
              offsetof(nvmlProcessInfo_t, gpuInstanceId) == 16 &&
              offsetof(nvmlProcessInfo_t, computeInstanceId) == 20);
static_assert(sizeof(nvmlProcessUtilizationSample_t) == 32 &&
              offsetof(nvmlProcessUtilizationSample_t, timeStamp) == 8 &&
              offsetof(nvmlProcessUtilizationSample_t, smUtil) == 16 &&
              offsetof(nvmlProcessUtilizationSample_t, memUtil) == 20 &&
              offsetof(nvmlProcessUtilizationSample_t, encUtil) == 24 &&
              offsetof(nvmlProcessUtilizationSample_t, decUtil) == 28);

namespace fake_nvml {
namespace {

constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kNotFound = 6;
constexpr int kInsufficientSize = 7;
constexpr int kDriverNotLoaded = 9;
constexpr unsigned int kNoInstance = 0xFFFFFFFFu;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::string> read_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return {};
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) return text;
        text.append(buffer, size_t(got));
    }
}

// Per device: where each process stands in its readings, and the last
// time stamp asked for, which tells a new ladder from the next rung.
struct Ladder {
    bool asked = false;
    unsigned long long last_seen = 0;
    std::map<unsigned int, size_t> cursor_by_pid;
};

struct State {
    std::mutex mutex;
    bool loaded = false;  // a scenario was read; until then nothing is logged
    Scenario scenario;
    unsigned int init_count = 0;
    // Calls seen per failure line, for `call=N`. They outlive the re-read at
    // every initialisation and restart only when the scenario (its path or
    // its text) changes, so "the 2nd nvmlInit_v2" means the 2nd in this
    // process under this scenario.
    std::string counted_scenario;
    std::vector<unsigned int> calls_by_failure;
    std::map<unsigned int, Ladder> ladders;
};

// A forked child inherits the mutex as it was; had another thread of the
// parent held it at the fork, the child's first call would wait forever.
// Holding it across fork() in the forking thread rules that out.
State& state() {
    static State instance;
    static const int registered = pthread_atfork(
        [] { instance.mutex.lock(); }, [] { instance.mutex.unlock(); },
        [] { instance.mutex.unlock(); });
    (void)registered;
    return instance;
}

// One write() per line: O_APPEND then keeps lines of forked children and
// threads whole.
void log_call(const State& s, const char* operation, const std::string& args,
              std::optional<int> status) {
    if (!s.loaded || s.scenario.log_path.empty()) return;
    std::string line = std::string(operation) + " pid=" + std::to_string(::getpid()) + args;
    if (status) line += " -> " + std::to_string(*status);
    line += '\n';
    FileDescriptor file(
        ::open(s.scenario.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (file.get() < 0) return;
    while (::write(file.get(), line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

// Every failure line counts the calls that match its operation and device;
// the first line that applies to this call gives the status.
std::optional<int> forced_status(State& s, const char* operation,
                                 std::optional<unsigned int> device) {
    const std::vector<Failure>& failures = s.scenario.failures;
    s.calls_by_failure.resize(failures.size(), 0);
    std::optional<int> status;
    for (size_t i = 0; i < failures.size(); ++i) {
        const Failure& failure = failures[i];
        if (failure.operation != operation || (failure.device && failure.device != device)) {
            continue;
        }
        const unsigned int nth = ++s.calls_by_failure[i];
        if (!status && (!failure.call || *failure.call == nth)) status = failure.status;
    }
    return status;
}

unsigned int reported_count(const Scenario& scenario) {
    return scenario.count.value_or(unsigned(scenario.devices.size()));
}

unsigned int usable_count(const Scenario& scenario) {
    return std::min<unsigned int>(reported_count(scenario), unsigned(scenario.devices.size()));
}

nvmlDevice_t handle_of(unsigned int index) {
    return reinterpret_cast<nvmlDevice_t>(uintptr_t(index) + 1);
}

std::optional<unsigned int> raw_index(nvmlDevice_t handle) {
    if (handle == nullptr) return {};
    return unsigned(reinterpret_cast<uintptr_t>(handle) - 1);
}

std::string count_arg(const unsigned int* count) {
    return " count=" + (count != nullptr ? std::to_string(*count) : std::string("none"));
}

// Static processes first, in scenario order, then the registered ones; the
// register file is read now because the child writes it while running.
std::vector<Process> processes_on(const Scenario& scenario, unsigned int device) {
    std::vector<Process> all = scenario.processes;
    if (!scenario.register_path.empty()) {
        if (std::optional<std::string> text = read_file(scenario.register_path)) {
            std::vector<Process> registered = parse_registered(*text);
            all.insert(all.end(), registered.begin(), registered.end());
        }
    }
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const Process& p) { return p.device != device; }),
              all.end());
    return all;
}

// The checks every per-handle operation shares, then `body` with the index.
template <typename Body>
int device_call(const char* operation, nvmlDevice_t handle, const std::string& args, Body body) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::optional<unsigned int> raw = raw_index(handle);
    const bool known = raw && *raw < usable_count(s.scenario);
    int status = kUninitialized;
    if (s.init_count > 0) {
        const std::optional<int> forced = forced_status(s, operation, raw);
        status = !known ? kInvalidArgument : forced ? *forced : body(s, *raw);
    }
    log_call(s, operation, (raw ? " dev=" + std::to_string(*raw) : " dev=none") + args, status);
    return status;
}

unsigned long long now_microseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace
}  // namespace fake_nvml

using namespace fake_nvml;

#define FAKE_NVML_EXPORT extern "C" __attribute__((visibility("default")))

// Reads the scenario named by FAKE_NVML_SCENARIO at every call, as tests
// switch scenarios between cases; 9 when it cannot be read.
FAKE_NVML_EXPORT int nvmlInit_v2(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const char* path = std::getenv("FAKE_NVML_SCENARIO");
    const std::optional<std::string> text = path != nullptr ? read_file(path) : std::nullopt;
    s.loaded = text.has_value();
    s.scenario = text ? parse_scenario(*text) : Scenario{};
    if (!text) return kDriverNotLoaded;
    std::string key = std::string(path) + '\n' + *text;
    if (key != s.counted_scenario) {
        s.counted_scenario = std::move(key);
        s.calls_by_failure.clear();
    }
    s.ladders.clear();
    const int status = forced_status(s, "nvmlInit_v2", std::nullopt).value_or(0);
    if (status == 0) ++s.init_count;
    log_call(s, "nvmlInit_v2", "", status);
    return status;
}

// A forced failure changes only the status: the session still ends.
FAKE_NVML_EXPORT int nvmlShutdown(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int status = kUninitialized;
    if (s.init_count > 0) {
        --s.init_count;
        status = forced_status(s, "nvmlShutdown", std::nullopt).value_or(0);
    }
    log_call(s, "nvmlShutdown", "", status);
    return status;
}

// Texts live for the whole process, one per status, so a caller may keep
// one while other threads ask for theirs. (Not thread_local: LeakSanitizer
// crashes scanning the dynamic TLS of a dlopen'ed library on this glibc.)
FAKE_NVML_EXPORT const char* nvmlErrorString(int result) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    log_call(s, "nvmlErrorString", " status=" + std::to_string(result), std::nullopt);
    static std::map<int, std::string> texts;  // node-based: pointers stay valid
    auto found = texts.find(result);
    if (found == texts.end()) {
        found = texts.emplace(result, "fake_nvml error " + std::to_string(result)).first;
    }
    return found->second.c_str();
}

FAKE_NVML_EXPORT int nvmlDeviceGetCount_v2(unsigned int* device_count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int status = kUninitialized;
    if (s.init_count > 0) {
        status = forced_status(s, "nvmlDeviceGetCount_v2", std::nullopt)
                     .value_or(device_count == nullptr ? kInvalidArgument : 0);
    }
    if (status == 0) *device_count = reported_count(s.scenario);
    log_call(s, "nvmlDeviceGetCount_v2", "", status);
    return status;
}

FAKE_NVML_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int status = kUninitialized;
    if (s.init_count > 0) {
        const bool usable = device != nullptr && index < usable_count(s.scenario);
        status = forced_status(s, "nvmlDeviceGetHandleByIndex_v2", index)
                     .value_or(usable ? 0 : kInvalidArgument);
    }
    if (status == 0) *device = handle_of(index);
    log_call(s, "nvmlDeviceGetHandleByIndex_v2", " index=" + std::to_string(index), status);
    return status;
}

// Copies what fits, NUL-terminated, and says 7 when the whole name did not.
FAKE_NVML_EXPORT int nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    return device_call("nvmlDeviceGetName", device, " length=" + std::to_string(length),
                       [&](State& s, unsigned int index) {
                           if (name == nullptr) return kInvalidArgument;
                           const std::string& full = s.scenario.devices[index].name;
                           if (length > 0) {
                               const size_t copied = std::min<size_t>(full.size(), length - 1);
                               std::memcpy(name, full.data(), copied);
                               name[copied] = '\0';
                           }
                           return full.size() < length ? 0 : kInsufficientSize;
                       });
}

FAKE_NVML_EXPORT int nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major,
                                                        int* minor) {
    return device_call("nvmlDeviceGetCudaComputeCapability", device, "",
                       [&](State& s, unsigned int index) {
                           if (major == nullptr || minor == nullptr) return kInvalidArgument;
                           *major = s.scenario.devices[index].major;
                           *minor = s.scenario.devices[index].minor;
                           return 0;
                       });
}

// Used is what the device's processes hold, never more than the total.
FAKE_NVML_EXPORT int nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    return device_call("nvmlDeviceGetMemoryInfo", device, "", [&](State& s, unsigned int index) {
        if (memory == nullptr) return kInvalidArgument;
        const unsigned long long total = s.scenario.devices[index].total_bytes;
        unsigned long long used = 0;
        for (const Process& p : processes_on(s.scenario, index)) {
            used = p.memory_bytes > total - used ? total : used + p.memory_bytes;
        }
        *memory = nvmlMemory_t{total, total - used, used};
        return 0;
    });
}

// Too small a *count: *count becomes the number needed and the answer is 7.
FAKE_NVML_EXPORT int nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device,
                                                            unsigned int* info_count,
                                                            nvmlProcessInfo_t* infos) {
    return device_call(
        "nvmlDeviceGetComputeRunningProcesses_v3", device, count_arg(info_count),
        [&](State& s, unsigned int index) {
            if (info_count == nullptr) return kInvalidArgument;
            const std::vector<Process> processes = processes_on(s.scenario, index);
            const unsigned int needed = unsigned(processes.size());
            if (*info_count < needed) {
                *info_count = needed;
                return kInsufficientSize;
            }
            if (needed > 0 && infos == nullptr) return kInvalidArgument;
            for (unsigned int i = 0; i < needed; ++i) {
                infos[i] = nvmlProcessInfo_t{processes[i].pid, processes[i].memory_bytes,
                                             kNoInstance, kNoInstance};
            }
            *info_count = needed;
            return 0;
        });
}

// A time stamp not later than the previous one on the device starts a new
// ladder, so every process moves to its next reading; calls within one
// ladder all see the same reading. A process first seen starts at its first.
// Then the device's `sample` lines newer than the stamp, as the library
// hands out only samples after it; a device that has `sample` lines answers
// "not found" when nothing is newer, as the library does. A device without
// them keeps answering success with no entries, as before they existed.
FAKE_NVML_EXPORT int nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                                    nvmlProcessUtilizationSample_t* samples,
                                                    unsigned int* sample_count,
                                                    unsigned long long last_seen) {
    return device_call(
        "nvmlDeviceGetProcessUtilization", device,
        count_arg(sample_count) + " ts=" + std::to_string(last_seen),
        [&](State& s, unsigned int index) {
            if (sample_count == nullptr) return kInvalidArgument;
            Ladder& ladder = s.ladders[index];
            if (ladder.asked && last_seen <= ladder.last_seen) {
                for (auto& entry : ladder.cursor_by_pid) ++entry.second;
            }
            ladder.asked = true;
            ladder.last_seen = last_seen;
            std::vector<nvmlProcessUtilizationSample_t> entries;
            const unsigned long long now = now_microseconds();
            for (const Process& p : processes_on(s.scenario, index)) {
                if (p.sm_readings.empty()) continue;
                const size_t cursor = ladder.cursor_by_pid.emplace(p.pid, 0).first->second;
                if (cursor < p.sm_readings.size()) {
                    entries.push_back({p.pid, now, p.sm_readings[cursor], 0, 0, 0});
                }
            }
            bool timed = false;
            for (const Sample& sample : s.scenario.samples) {
                if (sample.device != index) continue;
                timed = true;
                if (sample.time_stamp > last_seen) {
                    entries.push_back({sample.pid, sample.time_stamp, sample.sm_util,
                                       sample.mem_util, 0, 0});
                }
            }
            if (timed && entries.empty()) {
                *sample_count = 0;
                return kNotFound;
            }
            const unsigned int needed = unsigned(entries.size());
            if (*sample_count < needed) {
                *sample_count = needed;
                return kInsufficientSize;
            }
            if (needed > 0 && samples == nullptr) return kInvalidArgument;
            std::copy(entries.begin(), entries.end(), samples);
            *sample_count = needed;
            return 0;
        });
}

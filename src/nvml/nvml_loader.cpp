// Run-time loader for the GPU management library. The library is opened once
// per process, on first use, through the dynamic linker's normal search; each
// entry point is resolved on its own, so an older driver that lacks one still
// serves the others, and a machine without the driver gets clean failure
// statuses instead of a module that cannot be imported.
#include "nvml_api.h"

#include <dlfcn.h>

#include <array>
#include <string>

namespace taskgauge::nvml {
namespace {

enum Entry : int {
    kInit,
    kShutdown,
    kErrorString,
    kGetCount,
    kGetHandleByIndex,
    kGetName,
    kGetComputeCapability,
    kGetMemoryInfo,
    kGetComputeRunningProcesses,
    kGetProcessUtilization,
    kEntryCount
};

constexpr std::array<const char*, kEntryCount> kEntryNames = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlErrorString",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetCudaComputeCapability",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetComputeRunningProcesses_v3",
    "nvmlDeviceGetProcessUtilization",
};

// A missing entry point answers kStatusNotLoaded + 1 + its index, so the error
// text can name exactly which one is missing.
constexpr nvmlReturn_t missing_entry_status(Entry e) { return kStatusNotLoaded + 1 + e; }

struct Library {
    void* handle = nullptr;  // never closed: it lives as long as the process
    std::string open_error;
    std::array<void*, kEntryCount> entries{};
    std::array<std::string, kEntryCount> missing_texts;
};

Library open_library() {
    Library lib;
    lib.handle = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        const char* why = dlerror();
        lib.open_error = std::string("GPU management library libnvidia-ml.so.1 could not be loaded: ") +
                         (why != nullptr ? why : "unknown reason");
        return lib;
    }
    for (int e = 0; e < kEntryCount; ++e) {
        lib.entries[e] = dlsym(lib.handle, kEntryNames[e]);
        lib.missing_texts[e] = std::string("GPU management library entry point ") + kEntryNames[e] +
                               " is missing from libnvidia-ml.so.1";
    }
    return lib;
}

// A function-local static: the C++ runtime makes its first initialisation
// thread-safe, so two threads may race to first use.
const Library& library() {
    static const Library lib = open_library();
    return lib;
}

template <typename Fn>
Fn entry(Entry e) {
    return reinterpret_cast<Fn>(library().entries[e]);
}

template <typename Fn, typename... Args>
nvmlReturn_t forward(Entry e, Args... args) {
    const Library& lib = library();
    if (lib.handle == nullptr) return kStatusNotLoaded;
    Fn fn = entry<Fn>(e);
    if (fn == nullptr) return missing_entry_status(e);
    return fn(args...);
}

}  // namespace

bool library_loaded() { return library().handle != nullptr; }

}  // namespace taskgauge::nvml

using taskgauge::nvml::forward;
using namespace taskgauge::nvml;

extern "C" {

nvmlReturn_t nvmlInit_v2(void) { return forward<nvmlReturn_t (*)()>(kInit); }

nvmlReturn_t nvmlShutdown(void) { return forward<nvmlReturn_t (*)()>(kShutdown); }

const char* nvmlErrorString(nvmlReturn_t result) {
    const Library& lib = library();
    if (lib.handle == nullptr) return lib.open_error.c_str();
    if (result > kStatusNotLoaded && result <= kStatusNotLoaded + kEntryCount) {
        return lib.missing_texts[result - kStatusNotLoaded - 1].c_str();
    }
    auto fn = entry<const char* (*)(nvmlReturn_t)>(kErrorString);
    if (fn == nullptr) return lib.missing_texts[kErrorString].c_str();
    const char* text = fn(result);
    return text != nullptr ? text : "Unknown GPU management library error";
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* device_count) {
    return forward<nvmlReturn_t (*)(unsigned int*)>(kGetCount, device_count);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    return forward<nvmlReturn_t (*)(unsigned int, nvmlDevice_t*)>(kGetHandleByIndex, index,
                                                                   device);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    return forward<nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int)>(kGetName, device, name,
                                                                        length);
}

nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
    return forward<nvmlReturn_t (*)(nvmlDevice_t, int*, int*)>(kGetComputeCapability, device,
                                                               major, minor);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    return forward<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*)>(kGetMemoryInfo, device,
                                                                  memory);
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device,
                                                     unsigned int* info_count,
                                                     nvmlProcessInfo_t* infos) {
    return forward<nvmlReturn_t (*)(nvmlDevice_t, unsigned int*, nvmlProcessInfo_t*)>(
        kGetComputeRunningProcesses, device, info_count, infos);
}

nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                             nvmlProcessUtilizationSample_t* utilization,
                                             unsigned int* process_samples_count,
                                             unsigned long long last_seen_time_stamp) {
    return forward<nvmlReturn_t (*)(nvmlDevice_t, nvmlProcessUtilizationSample_t*,
                                    unsigned int*, unsigned long long)>(
        kGetProcessUtilization, device, utilization, process_samples_count,
        last_seen_time_stamp);
}

}  // extern "C"

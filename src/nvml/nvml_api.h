// Our own declarations of the few GPU management library types and entry
// points that taskgauge uses. The vendor header is deliberately not used:
// the library is loaded at run time (nvml_loader.cpp), so the modules build
// and import on machines without the GPU driver.
//
// Every operation but nvmlErrorString returns a status: 0 is success, any
// other value is a failure. Callers test zero against non-zero, except where
// the library documents a non-zero status as an answer (NVML_ERROR_NOT_FOUND).
#pragma once

#include <cstdint>

extern "C" {

typedef int nvmlReturn_t;
constexpr nvmlReturn_t NVML_SUCCESS = 0;
// The two answers that are not failures of a query, as the library
// documents them: the utilisation query has no sample newer than the given
// stamp, and a figure the library cannot measure (a process's used memory
// without the privilege to read it, or under some virtualisation).
constexpr nvmlReturn_t NVML_ERROR_NOT_FOUND = 6;
constexpr unsigned long long NVML_VALUE_NOT_AVAILABLE = ~0ULL;

typedef struct nvmlDevice_st* nvmlDevice_t;

typedef struct {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;

typedef struct {
    unsigned int pid;
    unsigned long long usedGpuMemory;  // bytes
    unsigned int gpuInstanceId;
    unsigned int computeInstanceId;
} nvmlProcessInfo_t;

typedef struct {
    unsigned int pid;
    unsigned long long timeStamp;  // microseconds since the epoch
    unsigned int smUtil;
    unsigned int memUtil;
    unsigned int encUtil;
    unsigned int decUtil;
} nvmlProcessUtilizationSample_t;

// The library's ABI; a wrong size here would silently shift every entry
// after the first in the query arrays.
static_assert(sizeof(nvmlProcessInfo_t) == 24, "nvmlProcessInfo_t must be 24 bytes");
static_assert(sizeof(nvmlProcessUtilizationSample_t) == 32,
              "nvmlProcessUtilizationSample_t must be 32 bytes");
static_assert(sizeof(nvmlMemory_t) == 24, "nvmlMemory_t must be 24 bytes");

// Forwarders to the run-time loaded library. Hidden, so they never clash
// with a real library that something else loaded into the same process.
#define TASKGAUGE_NVML_API __attribute__((visibility("hidden")))

TASKGAUGE_NVML_API nvmlReturn_t nvmlInit_v2(void);
TASKGAUGE_NVML_API nvmlReturn_t nvmlShutdown(void);
TASKGAUGE_NVML_API const char* nvmlErrorString(nvmlReturn_t result);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* device_count);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                              nvmlDevice_t* device);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name,
                                                  unsigned int length);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device,
                                                                   int* major, int* minor);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device,
                                                        nvmlMemory_t* memory);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(
    nvmlDevice_t device, unsigned int* info_count, nvmlProcessInfo_t* infos);
TASKGAUGE_NVML_API nvmlReturn_t nvmlDeviceGetProcessUtilization(
    nvmlDevice_t device, nvmlProcessUtilizationSample_t* utilization,
    unsigned int* process_samples_count, unsigned long long last_seen_time_stamp);

}  // extern "C"

namespace taskgauge::nvml {

// Status our forwarders return when the library or one of its entry points
// could not be loaded. Any non-zero value means failure to callers; this one
// lets nvmlErrorString say what was missing.
constexpr nvmlReturn_t kStatusNotLoaded = 999001;

// True when libnvidia-ml.so.1 was found and opened (loads it on first use).
bool library_loaded();

}  // namespace taskgauge::nvml

// Scenario text of the GPU library test double, parsed into plain records.
// Pure functions: they never touch a file and never throw on bad text, so a
// scenario typo costs the test its line, not the test process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_nvml {

struct Device {
    int major = 8;
    int minor = 0;
    unsigned long long total_bytes = 0;
    std::string name = "Fake GPU";
};

struct Process {
    unsigned int device = 0;
    unsigned int pid = 0;
    unsigned long long memory_bytes = 0;
    std::vector<unsigned int> sm_readings;  // in the order they are handed out
};

// One utilisation sample with its own time stamp (microseconds), handed
// out only to a query whose last-seen stamp is older.
struct Sample {
    unsigned int device = 0;
    unsigned int pid = 0;
    unsigned long long time_stamp = 0;
    unsigned int sm_util = 0;
    unsigned int mem_util = 0;
};

struct Failure {
    std::string operation;
    int status = 0;
    std::optional<unsigned int> device;  // none: every call of the operation
    // Only the Nth matching call fails (from 1); none: every matching call.
    // Lets one session succeed where a later one fails, as when a monitor's
    // inventory and its sampling thread each initialise the library.
    std::optional<unsigned int> call;
};

struct Scenario {
    std::string log_path;       // empty: calls are not logged
    std::string register_path;  // empty: no self-registering processes
    std::vector<Device> devices;
    std::optional<unsigned int> count;  // overrides the reported device count
    std::vector<Failure> failures;      // the first match wins
    std::vector<Process> processes;
    std::vector<Sample> samples;
};

// The library's "not available" figure; `na` in a memory field stands for it.
constexpr unsigned long long kNotAvailable = ~0ULL;

// One directive per line; comments, blank lines and malformed lines are skipped.
Scenario parse_scenario(std::string_view text);

// The register file: `DEVICE PID MEM_BYTES [UTIL,...]` per line. Only lines
// that end in a newline count, because a child may be mid-write when the
// double reads the file; malformed lines are skipped.
std::vector<Process> parse_registered(std::string_view text);

}  // namespace fake_nvml

// What the host offers: CPU cores, total RAM, CPU model name and
// architecture, from /proc/cpuinfo and /proc/meminfo. Nothing here raises or
// prints; every reader falls back to a fixed value.
#pragma once

#include <string>
#include <string_view>

#include "process_table.h"

namespace taskgauge {

// Lines of /proc/cpuinfo that begin with "processor" (case-sensitive).
int parse_cpuinfo_processor_count(std::string_view cpuinfo);
// The trimmed text after the ':' of the first "model name" line that has
// one (possibly empty); "Unknown" when there is none.
std::string parse_cpuinfo_model_name(std::string_view cpuinfo);
// The trimmed value of the first "architecture" or "cpu architecture" line
// that has a ':'; "x86_64" when there is none.
std::string parse_cpuinfo_architecture(std::string_view cpuinfo);
// MemTotal in MB from /proc/meminfo; 0.0 when no MemTotal line reads.
double parse_meminfo_total_mb(std::string_view meminfo);

// The processor count of /proc/cpuinfo, else the online count from
// sysconf, else 1. Not cached.
int read_cpu_cores(std::string_view proc_root = kProcRoot);
// read_cpu_cores once per process: later calls return the first answer
// without reading anything, whatever root they pass.
int get_cpu_cores(std::string_view proc_root = kProcRoot);
double get_total_ram_mb(std::string_view proc_root = kProcRoot);
// "Unknown" when /proc/cpuinfo cannot be read.
std::string get_cpu_type(std::string_view proc_root = kProcRoot);
// "Unknown" when /proc/cpuinfo cannot be read.
std::string get_cpu_architecture(std::string_view proc_root = kProcRoot);

// The four facts above for the real /proc, read on first use and kept for
// the life of the process (safe from any thread): none of them changes
// while it runs, and reading /proc/cpuinfo three times was most of a
// measurement's cost before its fork.
struct HostInventory {
    int cores = 1;
    std::string cpu_type;
    std::string cpu_architecture;
    double total_ram_mb = 0.0;
};
const HostInventory& host_inventory();

}  // namespace taskgauge

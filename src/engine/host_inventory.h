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

}  // namespace taskgauge

// Parsers and readers of the per-process memory files the engine samples:
// statm (resident size, cheap enough for every sample), the VmHWM line of
// status (the kernel's own peak, read at a slower cadence) and smaps_rollup
// (Pss: shared pages counted once; Private_Clean + Private_Dirty: the pages
// no other process maps, the unique set size; the kernel walks the page
// tables for both at once, so it has the slowest cadence).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "process_table.h"

namespace taskgauge {

// /proc/<pid>/statm: the second field, resident pages. None when missing.
std::optional<std::int64_t> parse_statm_resident_pages(std::string_view text);

// The number of the first line that starts with `label` ("VmHWM:", "Pss:"),
// in kB. None when there is no such line or it does not read.
std::optional<std::int64_t> parse_kb_line(std::string_view text, std::string_view label);

// One smaps_rollup, in bytes. Either figure is none when a line it needs is
// missing or does not read (a zombie's or kernel thread's rollup is empty).
struct RollupFigures {
    std::optional<std::int64_t> pss_bytes;
    std::optional<std::int64_t> uss_bytes;  // Private_Clean + Private_Dirty
    // Rss from the same walk of the page tables, so uss_bytes and it are of
    // one moment (statm's counter, read apart, is not).
    std::optional<std::int64_t> rss_bytes;
};
// A kB figure in bytes; none where it is missing, negative or too large to
// be a real size (a damaged file).
std::optional<std::int64_t> kb_to_bytes(std::optional<std::int64_t> kb);
RollupFigures parse_smaps_rollup(std::string_view text);

// The size of a page in bytes, which statm counts in.
std::int64_t page_size_bytes();

// Bytes, or none when the process is gone or the file has no such figure
// (kernel threads, zombies).
std::optional<std::int64_t> read_resident_bytes(int pid, std::string_view proc_root = kProcRoot);
std::optional<std::int64_t> read_peak_resident_bytes(int pid, std::string_view proc_root = kProcRoot);
RollupFigures read_rollup(int pid, std::string_view proc_root = kProcRoot);

}  // namespace taskgauge

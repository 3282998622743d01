// Per-process memory files (see memory_files.h).
#include "memory_files.h"

#include "file_io.h"
#include "text_parsing.h"

#include <unistd.h>

#include <limits>

namespace taskgauge {

// Turns the text of a process's statm, status and smaps_rollup into byte counts. The parsers work
// on text alone; the readers build a path under proc_root, load the file and hand its text to
// them. A missing file, line or number comes back as an empty optional rather than zero, so a
// caller can tell unreadable from none used. Only the cached page size outlives a call.
std::optional<std::int64_t> parse_statm_resident_pages(std::string_view text) {
    std::size_t pos = 0;
    if (!parse_int64_at(text, pos)) return std::nullopt;  // size
    return parse_int64_at(text, pos);                      // resident
}

std::optional<std::int64_t> parse_kb_line(std::string_view text, std::string_view label) {
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        // The label must open the line and include its colon, so "Pss:" matches neither "SwapPss:"
        // nor "Pss_Anon:".
        if (line->substr(0, label.size()) != label) continue;
        std::size_t pos = label.size();
        // The first matching line decides: if its number does not read, later lines are not tried.
        return parse_int64_at(*line, pos);
    }
    return std::nullopt;
}

std::optional<std::int64_t> kb_to_bytes(std::optional<std::int64_t> kb) {
    // No process holds 8 EiB: a figure that would not fit in bytes is a
    // damaged file, not a reading.
    constexpr std::int64_t kMaxKb = std::numeric_limits<std::int64_t>::max() / 1024;
    if (!kb || *kb < 0 || *kb > kMaxKb) return std::nullopt;
    return *kb * 1024;
}

RollupFigures parse_smaps_rollup(std::string_view text) {
    RollupFigures figures;
    figures.pss_bytes = kb_to_bytes(parse_kb_line(text, "Pss:"));
    figures.rss_bytes = kb_to_bytes(parse_kb_line(text, "Rss:"));
    const auto clean = kb_to_bytes(parse_kb_line(text, "Private_Clean:"));
    const auto dirty = kb_to_bytes(parse_kb_line(text, "Private_Dirty:"));
    // Each figure fits by itself but their sum may not. Neither is negative here, so the
    // subtraction cannot overflow. With 8 kB clean and 4 kB dirty, uss_bytes is 8192 + 4096 =
    // 12288.
    if (clean && dirty && *clean <= std::numeric_limits<std::int64_t>::max() - *dirty) {
        figures.uss_bytes = *clean + *dirty;
    }
    return figures;
}

std::int64_t page_size_bytes() {
    // Asked of the system once, at the first call; sysconf returns -1 on failure, which selects
    // 4096.
    static const std::int64_t size = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    return size;
}

namespace {

// file carries its own leading slash, since it is appended directly to the pid.
std::optional<std::int64_t> read_kb_line(int pid, std::string_view proc_root, const char* file,
                                         std::string_view label) {
    FileText text;
    if (!text.read_whole(
            PathBuilder(proc_root).append("/").append_number(pid).append(file).c_str())) {
        return std::nullopt;
    }
    return kb_to_bytes(parse_kb_line(text.view(), label));
}

}  // namespace

std::optional<std::int64_t> read_resident_bytes(int pid, std::string_view proc_root) {
    FileText text;
    if (!text.read_whole(
            PathBuilder(proc_root).append("/").append_number(pid).append("/statm").c_str())) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> pages = parse_statm_resident_pages(text.view());
    if (!pages) return std::nullopt;
    return *pages * page_size_bytes();
}

std::optional<std::int64_t> read_peak_resident_bytes(int pid, std::string_view proc_root) {
    return read_kb_line(pid, proc_root, "/status", "VmHWM:");
}

RollupFigures read_rollup(int pid, std::string_view proc_root) {
    FileText text;
    if (!text.read_whole(
            PathBuilder(proc_root).append("/").append_number(pid).append("/smaps_rollup").c_str())) {
        // All three figures stay none.
        return {};
    }
    return parse_smaps_rollup(text.view());
}

}  // namespace taskgauge

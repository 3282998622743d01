// Readers of the Linux process table: the descendants of a process, the CPU
// times and resident memory of a process or a set of processes, the
// machine-wide CPU time, and the CPU share between two samples.
//
// Every reader takes the folder that stands for /proc, so tests can point it
// at a fixture folder; the monitor always passes the default.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace taskgauge {

inline constexpr std::string_view kProcRoot = "/proc";

// One sample of a process, or the sum over a set. When valid is false the
// other fields mean nothing.
struct ProcessInfo {
    std::int64_t utime = 0;   // clock ticks in user mode
    std::int64_t stime = 0;   // clock ticks in kernel mode
    std::int64_t cutime = 0;  // user ticks of the waited-for children
    std::int64_t cstime = 0;  // kernel ticks of the waited-for children
    double rss_mb = 0.0;      // VmRSS kB / 1024
    bool valid = false;
};

// Non-empty and ASCII digits only.
bool is_all_digits(std::string_view text);

// Digits only, and fits an int. Writes out only when it returns true.
bool safe_stoi(std::string_view text, int& out);

// A leading base-10 integer (optional sign, digits, anything after ignored)
// that fits the type; none when there are no digits or it overflows.
std::optional<std::int64_t> parse_leading_int64(std::string_view text);
std::optional<int> parse_leading_int(std::string_view text);

// /proc/<pid>/stat, the whole file. The command name may hold blanks, ')' and
// newlines, so the fields are counted from the LAST ')' of the text.
// cutime and cstime hold the times of children the process has waited for:
// a member reaped by another member moves its time there, so a tree's sum
// of all four does not drop when a short-lived member ends.
struct StatTimes {
    std::int64_t utime = 0;   // field 14
    std::int64_t stime = 0;   // field 15
    std::int64_t cutime = 0;  // field 16
    std::int64_t cstime = 0;  // field 17
};
// All four 0 when the text is too short to hold them all (or has no ')');
// none when a time field is present but does not convert.
std::optional<StatTimes> parse_stat_times(std::string_view text);
// The state letter (field 3); none when the text has no ')' or ends before it.
std::optional<char> parse_stat_state(std::string_view text);
// The command name (field 2) without its parentheses: from the first '(' to
// the last ')'. None when either is missing.
std::optional<std::string_view> parse_stat_name(std::string_view text);
// The parent id, 0 when the text is too short; none when it does not convert.
std::optional<int> parse_stat_parent(std::string_view text);

// /proc/<pid>/status: resident memory in MB from the first "VmRSS:" line
// (label, number, unit). 0 when there is no such line or it is malformed.
double parse_status_rss_mb(std::string_view text);

// /proc/stat: the sum of the counters on the first line after its label;
// none when the text is empty (no line at all).
std::optional<std::int64_t> parse_system_cpu_time(std::string_view text);

// /proc/<pid>/io: the bytes the process (and every child it has reaped)
// made the storage layer fetch and send, as "read_bytes: N" and
// "write_bytes: N" lines. Each field is none when its line is missing or
// does not convert (a kernel without task I/O accounting has no file).
struct IoCounters {
    std::optional<std::int64_t> read_bytes;
    std::optional<std::int64_t> write_bytes;
};
IoCounters parse_process_io(std::string_view text);

// A children file of /proc/<pid>/task/<tid>: blank-separated ids. Calls
// add(id) for each id that is digits only and fits an int.
template <typename Add>
void parse_children(std::string_view text, Add add);

ProcessInfo get_process_info(int pid, std::string_view proc_root = kProcRoot);
ProcessInfo get_process_tree_info(const std::set<int>& pids,
                                  std::string_view proc_root = kProcRoot);

// Still running: present and neither a zombie nor dead.
bool is_running(int pid, std::string_view proc_root = kProcRoot);

// The root and every process descended from it, root always included.
// Walks the kernel's per-task child lists; where the kernel offers none, one
// scan of the process folder builds a parent map instead.
std::set<int> get_all_descendants(int root, std::string_view proc_root = kProcRoot);
// The fallback on its own, so it can be tested against the same folders.
std::set<int> get_all_descendants_by_scan(int root, std::string_view proc_root = kProcRoot);

// Throws std::runtime_error "Cannot open /proc/stat" or "Cannot read from /proc/stat".
std::int64_t get_system_cpu_time(std::string_view proc_root = kProcRoot);

// A sample's CPU time: utime + stime + cutime + cstime.
std::int64_t total_cpu_ticks(const ProcessInfo& info);

// (Δ total ticks × 100 × cores) / Δsystem, never below 0; 0 when either
// sample is invalid or the system time did not advance.
double calculate_cpu_percentage(const ProcessInfo& previous, const ProcessInfo& current,
                                std::int64_t previous_system, std::int64_t current_system,
                                int cores);

// The same share with the system time's change estimated from the time that
// passed: elapsed seconds × ticks per second × cores. The /proc/stat total
// moves only on a tick of some core and is read at a different moment than
// the tree, so over intervals of a few ticks its change is mostly noise; the
// monotonic clock is exact at any interval. 0 when either sample is invalid
// or no time passed.
double calculate_cpu_percentage_over(const ProcessInfo& previous, const ProcessInfo& current,
                                     std::int64_t elapsed_ns, long ticks_per_second, int cores);

template <typename Add>
void parse_children(std::string_view text, Add add) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
        int id = 0;
        if (i > begin && safe_stoi(text.substr(begin, i - begin), id)) add(id);
    }
}

}  // namespace taskgauge

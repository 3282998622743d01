// Readers of the Linux process table (see process_table.h). Parsers are pure
// functions of the file text; the readers open, read and close each file
// within one call and keep nothing between calls.
#include "process_table.h"

#include "file_io.h"
#include "text_parsing.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace taskgauge {

bool is_all_digits(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool safe_stoi(std::string_view text, int& out) {
    if (!is_all_digits(text)) return false;
    long long value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int>::max()) return false;
    }
    out = int(value);
    return true;
}

std::optional<std::int64_t> parse_leading_int64(std::string_view text) {
    std::size_t pos = 0;
    return parse_int64_at(text, pos);
}

std::optional<int> parse_leading_int(std::string_view text) {
    const std::optional<std::int64_t> wide = parse_leading_int64(text);
    if (!wide || *wide > std::numeric_limits<int>::max() ||
        *wide < std::numeric_limits<int>::min()) {
        return std::nullopt;
    }
    return int(*wide);
}

namespace {

// Fields after the command name of a stat file, numbered from 0 at the
// state (field 3 in `man 5 proc`).
constexpr std::size_t kParentField = 1;   // field 4, ppid
constexpr std::size_t kUtimeField = 11;   // field 14, utime
constexpr std::size_t kStimeField = 12;   // field 15, stime
constexpr std::size_t kCutimeField = 13;  // field 16, cutime
constexpr std::size_t kCstimeField = 14;  // field 17, cstime
// parse_stat_times reads the four times as one run of fields.
static_assert(kStimeField == kUtimeField + 1 && kCutimeField == kUtimeField + 2 &&
                  kCstimeField == kUtimeField + 3,
              "the four CPU times are consecutive fields");

// The text after the command name. Any process can rename itself to hold
// ") " or a newline, and the kernel does not escape it, so only the last ')'
// of the file is sure to close the name.
std::optional<std::string_view> after_command_name(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(close + 1);
}

}  // namespace

std::optional<StatTimes> parse_stat_times(std::string_view text) {
    StatTimes times;
    const std::optional<std::string_view> fields = after_command_name(text);
    if (!fields) return times;
    std::string_view tokens_read[kCstimeField + 1];
    Tokens tokens(*fields);
    for (std::size_t i = 0; i <= kCstimeField; ++i) {
        tokens_read[i] = tokens.next();
        if (tokens_read[i].empty()) return times;  // too short: the times stay 0
    }
    std::int64_t* const targets[] = {&times.utime, &times.stime, &times.cutime, &times.cstime};
    for (std::size_t i = kUtimeField; i <= kCstimeField; ++i) {
        const std::optional<std::int64_t> value = parse_leading_int64(tokens_read[i]);
        if (!value) return std::nullopt;
        *targets[i - kUtimeField] = *value;
    }
    return times;
}

std::optional<char> parse_stat_state(std::string_view text) {
    const std::optional<std::string_view> fields = after_command_name(text);
    if (!fields) return std::nullopt;
    Tokens tokens(*fields);
    const std::string_view state = tokens.next();
    if (state.empty()) return std::nullopt;
    return state.front();
}

std::optional<std::string_view> parse_stat_name(std::string_view text) {
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    return text.substr(open + 1, close - open - 1);
}

std::optional<int> parse_stat_parent(std::string_view text) {
    const std::optional<std::string_view> fields = after_command_name(text);
    if (!fields) return 0;
    Tokens tokens(*fields);
    std::string_view token;
    for (std::size_t i = 0; i <= kParentField; ++i) {
        token = tokens.next();
        if (token.empty()) return 0;
    }
    return parse_leading_int(token);
}

double parse_status_rss_mb(std::string_view text) {
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        if (line->substr(0, 6) != "VmRSS:") continue;
        // The first VmRSS line decides, readable or not.
        const std::optional<double> kb = parse_label_number_unit(*line);
        return kb ? *kb * 0.0009765625 : 0.0;
    }
    return 0.0;
}

IoCounters parse_process_io(std::string_view text) {
    IoCounters io;
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        Tokens tokens(*line);
        const std::string_view label = tokens.next();
        std::size_t pos = tokens.position();
        // rchar and wchar count every read and write call, a pipe's or a
        // cached page's too; these two count what reached the storage layer.
        if (label == "read_bytes:") io.read_bytes = parse_int64_at(*line, pos);
        if (label == "write_bytes:") io.write_bytes = parse_int64_at(*line, pos);
    }
    return io;
}

std::optional<std::int64_t> parse_system_cpu_time(std::string_view text) {
    Lines lines(text);
    const std::optional<std::string_view> first = lines.next();
    if (!first) return std::nullopt;
    Tokens label(*first);
    if (label.next().empty()) return 0;
    std::size_t pos = label.position();
    std::int64_t total = 0;
    while (const std::optional<std::int64_t> counter = parse_int64_at(*first, pos)) {
        // Each counter fits, but their sum need not (a damaged file): stay
        // at the limit rather than overflow, which is undefined.
        if (__builtin_add_overflow(total, *counter, &total)) {
            total = *counter > 0 ? std::numeric_limits<std::int64_t>::max()
                                 : std::numeric_limits<std::int64_t>::min();
        }
    }
    return total;
}

ProcessInfo get_process_info(int pid, std::string_view proc_root) {
    ProcessInfo info;
    FileText text;
    if (!text.read_whole(
            PathBuilder(proc_root).append("/").append_number(pid).append("/stat").c_str()) ||
        text.view().empty()) {
        return info;
    }
    const std::optional<StatTimes> times = parse_stat_times(text.view());
    if (!times) return info;
    info.utime = times->utime;
    info.stime = times->stime;
    info.cutime = times->cutime;
    info.cstime = times->cstime;
    // Gone between the two reads, or a zombie without VmRSS: memory 0, still valid.
    if (text.read_whole(
            PathBuilder(proc_root).append("/").append_number(pid).append("/status").c_str())) {
        info.rss_mb = parse_status_rss_mb(text.view());
    }
    info.valid = true;
    return info;
}

ProcessInfo get_process_tree_info(const std::set<int>& pids, std::string_view proc_root) {
    ProcessInfo total;
    for (int pid : pids) {
        const ProcessInfo one = get_process_info(pid, proc_root);
        if (!one.valid) continue;
        total.utime += one.utime;
        total.stime += one.stime;
        total.cutime += one.cutime;
        total.cstime += one.cstime;
        total.rss_mb += one.rss_mb;
        total.valid = true;
    }
    return total;
}

namespace {

// Appends the children of pid, from the child list of each of its tasks: the
// kernel lists a child under the thread that forked it, not under the
// process. False when the kernel offers no child lists (built without
// CONFIG_PROC_CHILDREN); a process that is gone simply has no children.
bool append_children(int pid, std::string_view proc_root, std::vector<int>& children) {
    const PathBuilder task_dir =
        PathBuilder(proc_root).append("/").append_number(pid).append("/task");
    Directory tasks(task_dir.c_str());
    if (!tasks.is_open()) return true;
    FileText text;
    for (std::string_view tid = tasks.next(); !tid.empty(); tid = tasks.next()) {
        if (!is_all_digits(tid)) continue;
        PathBuilder task = task_dir;
        task.append("/").append(tid);
        PathBuilder list = task;
        if (!text.read_whole(list.append("/children").c_str())) {
            // The task may have ended since the listing; only a task that is
            // still there without its list means the kernel has none.
            if (::access(task.c_str(), F_OK) == 0) return false;
            continue;
        }
        parse_children(text.view(), [&](int child) { children.push_back(child); });
    }
    return true;
}

}  // namespace

bool is_running(int pid, std::string_view proc_root) {
    FileText text;
    if (!text.read_whole(PathBuilder(proc_root).append("/").append_number(pid).append("/stat").c_str())) {
        return false;
    }
    const std::optional<char> state = parse_stat_state(text.view());
    return state && *state != 'Z' && *state != 'X';
}

std::set<int> get_all_descendants(int root, std::string_view proc_root) {
    std::set<int> found;
    std::vector<int> stack{root};
    std::vector<int> children;
    while (!stack.empty()) {
        const int pid = stack.back();
        stack.pop_back();
        if (!found.insert(pid).second) continue;
        children.clear();
        if (!append_children(pid, proc_root, children)) {
            return get_all_descendants_by_scan(root, proc_root);
        }
        for (int child : children) {
            if (found.count(child) == 0) stack.push_back(child);
        }
    }
    return found;
}

std::set<int> get_all_descendants_by_scan(int root, std::string_view proc_root) {
    // (parent, child) for every process, sorted so a parent's children are
    // one equal range: the whole table is read once, not once per member.
    std::vector<std::pair<int, int>> links;
    {
        Directory processes(PathBuilder(proc_root).c_str());
        FileText text;
        for (std::string_view name = processes.next(); !name.empty(); name = processes.next()) {
            int child = 0;
            if (!safe_stoi(name, child)) continue;
            if (!text.read_whole(
                    PathBuilder(proc_root).append("/").append(name).append("/stat").c_str()) ||
                text.view().empty()) {
                continue;
            }
            const std::optional<int> parent = parse_stat_parent(text.view());
            if (parent) links.emplace_back(*parent, child);
        }
    }
    std::sort(links.begin(), links.end());

    std::set<int> found;
    std::vector<int> stack{root};
    while (!stack.empty()) {
        const int pid = stack.back();
        stack.pop_back();
        if (!found.insert(pid).second) continue;
        auto range = std::equal_range(
            links.begin(), links.end(), std::make_pair(pid, 0),
            [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; });
        for (auto it = range.first; it != range.second; ++it) {
            if (found.count(it->second) == 0) stack.push_back(it->second);
        }
    }
    return found;
}

std::int64_t get_system_cpu_time(std::string_view proc_root) {
    FileText text;
    const PathBuilder path = PathBuilder(proc_root).append("/stat");
    if (!text.read_head(path.c_str())) {
        throw std::runtime_error(text.opened() ? "Cannot read from /proc/stat"
                                               : "Cannot open /proc/stat");
    }
    const std::optional<std::int64_t> total = parse_system_cpu_time(text.view());
    if (!total) throw std::runtime_error("Cannot read from /proc/stat");
    return *total;
}

std::int64_t total_cpu_ticks(const ProcessInfo& info) {
    return info.utime + info.stime + info.cutime + info.cstime;
}

namespace {

double share(const ProcessInfo& previous, const ProcessInfo& current, double system_delta,
             int cores) {
    const std::int64_t process_delta = total_cpu_ticks(current) - total_cpu_ticks(previous);
    const double percent = (double(process_delta) * 100.0 * cores) / system_delta;
    return std::max(0.0, percent);
}

}  // namespace

double calculate_cpu_percentage(const ProcessInfo& previous, const ProcessInfo& current,
                                std::int64_t previous_system, std::int64_t current_system,
                                int cores) {
    const std::int64_t system_delta = current_system - previous_system;
    if (!previous.valid || !current.valid || system_delta <= 0) return 0.0;
    return share(previous, current, double(system_delta), cores);
}

double calculate_cpu_percentage_over(const ProcessInfo& previous, const ProcessInfo& current,
                                     std::int64_t elapsed_ns, long ticks_per_second, int cores) {
    const double system_delta = double(elapsed_ns) / 1e9 * double(ticks_per_second) * cores;
    if (!previous.valid || !current.valid || !(system_delta > 0.0)) return 0.0;
    return share(previous, current, system_delta, cores);
}

}  // namespace taskgauge

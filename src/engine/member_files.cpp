// Kept descriptors for a tree's members (see member_files.h).
#include "member_files.h"

#include "file_io.h"
#include "memory_files.h"
#include "text_parsing.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace taskgauge {
namespace {

constexpr std::size_t kMostKept = 4096;
constexpr std::size_t kFirstBuffer = 4096;

// Field 20 of `man 5 proc`, counted from 0 at the state (field 3).
constexpr std::size_t kThreadsField = 17;

// A seq file fills at most its buffer (a page at first) in one read and
// stops before a record that does not fit, so a read that ends short of the
// request but past half a page may still have text after it; one that ends
// short below half a page is at the end of the file.
constexpr std::size_t kSureEnd = 2048;

// The whole file behind fd, from offset 0, into the table's buffer. procfs
// files regenerate their text for a pread at offset 0, so a kept descriptor
// reads the current figures. None (errno set) when a read fails: ESRCH once
// the process the file belongs to has ended.
std::optional<std::string_view> pread_whole(int fd, std::string& buffer) {
    if (buffer.size() < kFirstBuffer) buffer.resize(kFirstBuffer);
    std::size_t size = 0;
    while (true) {
        if (size == buffer.size()) buffer.resize(buffer.size() * 2);
        const std::size_t room = buffer.size() - size;
        const ssize_t got = ::pread(fd, buffer.data() + size, room, off_t(size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        size += std::size_t(got);
        if (got == 0 || (std::size_t(got) < room && std::size_t(got) < kSureEnd)) {
            return std::string_view(buffer.data(), size);
        }
    }
}

std::optional<std::string_view> read_once(const char* path, std::string& buffer) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    return pread_whole(file.get(), buffer);
}

PathBuilder member_path(const MemberTable& table, int pid, std::string_view file) {
    PathBuilder path(table.proc_root);
    path.append("/").append_number(pid).append(file);
    return path;
}

std::size_t count_valid(const MemberFiles& files) {
    std::size_t n = std::size_t(files.stat.valid()) + std::size_t(files.statm.valid());
    for (const UniqueFd& fd : files.children) n += std::size_t(fd.valid());
    return n;
}

void release_children(MemberTable& table, MemberFiles& files) {
    for (const UniqueFd& fd : files.children) table.kept -= std::size_t(fd.valid());
    files.children.clear();
    files.children_kept = false;
    files.listed_threads = -1;
}

void release(MemberTable& table, MemberFiles& files) {
    table.kept -= count_valid(files);
    // The pid may name a newcomer from here on.
    files.fork_server.reset();
    files.own_address_space = false;
    files.stat.reset();
    files.statm.reset();
    files.children.clear();
    files.children_kept = false;
    files.listed_threads = -1;
}

// Keeps stat and statm of the member open when the budget has room for both.
void try_keep(MemberTable& table, int pid, MemberFiles& files) {
    if (files.stat.valid() || table.kept + 2 > table.budget) return;
    files.stat = UniqueFd(::open(member_path(table, pid, "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!files.stat.valid()) return;
    files.statm = UniqueFd(::open(member_path(table, pid, "/statm").c_str(), O_RDONLY | O_CLOEXEC));
    table.kept += count_valid(files);
}

// The member's stat text, none when the process is gone. A kept descriptor
// that fails belonged to a process that ended; the pid may already name a
// newcomer, which is read through fresh descriptors only because the caller
// reached it now (through its parent's child list or a group's list).
std::optional<std::string_view> read_stat(MemberTable& table, int pid, MemberFiles& files) {
    if (files.stat.valid()) {
        if (const auto text = pread_whole(files.stat.get(), table.text)) return text;
        release(table, files);
    }
    try_keep(table, pid, files);
    if (files.stat.valid()) {
        if (const auto text = pread_whole(files.stat.get(), table.text)) return text;
        release(table, files);
        return std::nullopt;
    }
    return read_once(member_path(table, pid, "/stat").c_str(), table.text);
}

std::optional<std::int64_t> read_statm_pages(MemberTable& table, int pid, MemberFiles& files) {
    const std::optional<std::string_view> text =
        files.statm.valid() ? pread_whole(files.statm.get(), table.text)
                            : read_once(member_path(table, pid, "/statm").c_str(), table.text);
    if (!text) return std::nullopt;
    return parse_statm_resident_pages(*text);
}

// Reads stat and statm into reading; the thread count goes to threads.
// False when the process is gone.
bool read_member(MemberTable& table, int pid, MemberFiles& files, MemberReading& reading,
                 std::optional<std::int64_t>& threads) {
    reading = MemberReading{};
    reading.pid = pid;
    const std::optional<std::string_view> stat = read_stat(table, pid, files);
    if (!stat) return false;
    threads = parse_stat_threads(*stat);
    const std::optional<StatTimes> times = stat->empty() ? std::nullopt : parse_stat_times(*stat);
    if (!times) return true;
    reading.times = *times;
    reading.read = true;
    if (const auto name = parse_stat_name(*stat)) reading.name.assign(name->data(), name->size());
    reading.parent = parse_stat_parent(*stat).value_or(0);
    reading.threads = threads.value_or(0);
    reading.resident_pages = read_statm_pages(table, pid, files);
    return true;
}

// Pushes the member's children onto the table's stack, from the child list
// of each of its tasks: the kernel lists a child under the thread that
// forked it. The lists stay open while the thread count stays the same.
// False when the kernel keeps no child lists.
bool push_children(MemberTable& table, int pid, MemberFiles& files,
                   std::optional<std::int64_t> threads) {
    const auto push = [&table](std::string_view text) {
        parse_children(text, [&table](int child) { table.stack.push_back(child); });
    };
    if (files.children_kept && threads && *threads == files.listed_threads) {
        for (const UniqueFd& list : files.children) {
            if (const auto text = pread_whole(list.get(), table.text)) push(*text);
        }
        return true;
    }
    release_children(table, files);
    const PathBuilder task_dir = member_path(table, pid, "/task");
    std::vector<int> tids;
    {
        Directory tasks(task_dir.c_str());
        if (!tasks.is_open()) return true;  // gone: no children
        for (std::string_view name = tasks.next(); !name.empty(); name = tasks.next()) {
            int tid = 0;
            if (safe_stoi(name, tid)) tids.push_back(tid);
        }
    }
    // Only a member whose stat is kept keeps its lists: its stat is what
    // tells when they must be listed again.
    const bool keep = threads && files.stat.valid() && table.kept + tids.size() <= table.budget;
    for (int tid : tids) {
        PathBuilder task = task_dir;
        task.append("/").append_number(tid);
        PathBuilder list = task;
        list.append("/children");
        UniqueFd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            // The task may have ended since the listing; only a task that is
            // still there without its list means the kernel has none.
            if (errno == ENOENT && ::access(task.c_str(), F_OK) == 0) return false;
            continue;
        }
        if (const auto text = pread_whole(fd.get(), table.text)) push(*text);
        if (keep) files.children.push_back(std::move(fd));
    }
    if (keep) {
        files.children_kept = true;
        files.listed_threads = *threads;
        table.kept += files.children.size();
    }
    return true;
}

void drop_unseen(MemberTable& table) {
    for (auto it = table.members.begin(); it != table.members.end();) {
        if (it->second.walk == table.walk) {
            ++it;
            continue;
        }
        release(table, it->second);
        it = table.members.erase(it);
    }
}

// A vfork or posix_spawn child runs in its parent's address space until its
// exec, and its statm (and smaps_rollup) then show the parent's pages: a
// caller of 1 GiB that starts commands through subprocess would count
// twice in a sample that falls in that window. kcmp(KCMP_VM) tells whether
// two processes share one; it needs the real /proc's pids (a fixture's are
// not this host's) and answers nothing where the kernel lacks it.
bool same_address_space(const MemberTable& table, int a, int b) {
    if (table.proc_root != kProcRoot) return false;
    return ::syscall(SYS_kcmp, pid_t(a), pid_t(b), KCMP_VM, 0UL, 0UL) == 0;
}

// readings: ascending pid order.
void mark_shared_memory(MemberTable& table, std::vector<MemberReading>& readings) {
    if (!table.count_shared_memory_once) return;
    const auto by_pid = [](const MemberReading& one, int pid) { return one.pid < pid; };
    for (MemberReading& child : readings) {
        if (!child.read || child.parent <= 0 || child.resident_pages.value_or(0) <= 0) continue;
        const auto parent = std::lower_bound(readings.begin(), readings.end(), child.parent, by_pid);
        if (parent == readings.end() || parent->pid != child.parent || !parent->read) continue;
        // A parent that itself shares its parent's pages has no count of its
        // own left to compare with; its child is then left as it reads.
        if (!parent->resident_pages || parent->shares_parent_memory) continue;
        if (!could_share_memory(*child.resident_pages, *parent->resident_pages)) continue;
        MemberFiles& files = table.members[child.pid];
        if (files.own_address_space) continue;
        if (same_address_space(table, child.parent, child.pid)) {
            child.shares_parent_memory = true;
            child.resident_pages.reset();
            continue;
        }
        // A child shares from its birth to its exec, never after: one that
        // shares no longer may have exec'd since its read, which then showed
        // the parent's pages. A read from now on shows its own.
        child.resident_pages = read_statm_pages(table, child.pid, files);
        files.own_address_space = true;
    }
}

void sort_by_pid(std::vector<MemberReading>& readings) {
    std::sort(readings.begin(), readings.end(),
              [](const MemberReading& a, const MemberReading& b) { return a.pid < b.pid; });
}

bool left_out(MemberTable& table, int pid) {
    if (!table.leave_out_fork_servers) return false;
    MemberFiles& files = table.members[pid];
    if (!files.fork_server) {
        const auto text = read_once(member_path(table, pid, "/cmdline").c_str(), table.text);
        files.fork_server = text && parse_cmdline_has_argument(*text, kForkServerMark);
    }
    return *files.fork_server;
}

// One walk through the kept child lists; false when the kernel has none.
bool walk_child_lists(MemberTable& table, int root, std::vector<MemberReading>& readings) {
    table.stack.clear();
    table.stack.push_back(root);
    while (!table.stack.empty()) {
        const int pid = table.stack.back();
        table.stack.pop_back();
        MemberFiles& files = table.members[pid];
        if (files.walk == table.walk) continue;
        files.walk = table.walk;
        readings.emplace_back();
        std::optional<std::int64_t> threads;
        if (!read_member(table, pid, files, readings.back(), threads)) continue;
        if (pid != root && left_out(table, pid)) {
            readings.pop_back();
            continue;
        }
        if (!push_children(table, pid, files, threads)) return false;
    }
    return true;
}

void read_listed(MemberTable& table, const std::vector<int>& sorted_pids,
                 std::vector<MemberReading>& readings) {
    for (int pid : sorted_pids) {
        MemberFiles& files = table.members[pid];
        if (files.walk == table.walk) continue;
        files.walk = table.walk;
        readings.emplace_back();
        std::optional<std::int64_t> threads;
        read_member(table, pid, files, readings.back(), threads);
    }
}

}  // namespace

bool parse_cmdline_has_argument(std::string_view cmdline, std::string_view argument) {
    while (!cmdline.empty()) {
        const std::size_t end = cmdline.find('\0');
        if (cmdline.substr(0, end) == argument) return true;
        if (end == std::string_view::npos) break;
        cmdline.remove_prefix(end + 1);
    }
    return false;
}

bool could_share_memory(std::int64_t child, std::int64_t parent) {
    if (child <= 0 || parent <= 0) return false;
    const std::int64_t larger = std::max(child, parent);
    return larger - std::min(child, parent) <= larger / 8;
}

std::optional<std::int64_t> parse_stat_threads(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    Tokens tokens(text.substr(close + 1));
    std::string_view token;
    for (std::size_t i = 0; i <= kThreadsField; ++i) {
        token = tokens.next();
        if (token.empty()) return std::nullopt;
    }
    std::size_t pos = 0;
    const std::optional<std::int64_t> threads = parse_int64_at(token, pos);
    if (!threads || pos != token.size()) return std::nullopt;
    return threads;
}

GroupFiles open_group_files(const std::string& group) {
    GroupFiles files;
    files.group = group;
    files.procs = UniqueFd(::open((group + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC));
    files.cpu_stat = UniqueFd(::open((group + "/cpu.stat").c_str(), O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < 3; ++i) {
        files.pressure[i] = UniqueFd(::open((group + kPressureFiles[i]).c_str(), O_RDONLY | O_CLOEXEC));
    }
    return files;
}

void read_group_pids(GroupFiles& files, std::vector<int>& pids) {
    pids.clear();
    const std::optional<std::string_view> text =
        files.procs.valid() ? pread_whole(files.procs.get(), files.text)
                            : read_once((files.group + "/cgroup.procs").c_str(), files.text);
    if (text) parse_children(*text, [&pids](int pid) { pids.push_back(pid); });
}

GroupTotals read_group_cpu(GroupFiles& files) {
    const std::optional<std::string_view> text =
        files.cpu_stat.valid() ? pread_whole(files.cpu_stat.get(), files.text)
                               : read_once((files.group + "/cpu.stat").c_str(), files.text);
    return text ? parse_cpu_stat(*text) : GroupTotals{};
}

StallTotals read_group_stalls(GroupFiles& files) {
    std::optional<Pressure> pressure[3];
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string_view> text =
            files.pressure[i].valid() ? pread_whole(files.pressure[i].get(), files.text)
                                      : read_once((files.group + kPressureFiles[i]).c_str(), files.text);
        if (text) pressure[i] = parse_pressure(*text);
    }
    return stall_totals(pressure[0], pressure[1], pressure[2]);
}

ProcessInfo sum_readings(const std::vector<MemberReading>& readings) {
    const std::int64_t page_kb = page_size_bytes() / 1024;
    ProcessInfo total;
    for (const MemberReading& one : readings) {
        if (!one.read) continue;
        total.utime += one.times.utime;
        total.stime += one.times.stime;
        total.cutime += one.times.cutime;
        total.cstime += one.times.cstime;
        total.rss_mb += double(one.resident_pages.value_or(0) * page_kb) * 0.0009765625;
        total.valid = true;
    }
    return total;
}

std::size_t descriptor_budget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostKept;
    return std::min<std::size_t>(std::size_t(limit.rlim_cur / 4), kMostKept);
}

MemberTable make_member_table(std::size_t budget, std::string_view proc_root) {
    MemberTable table;
    table.proc_root = std::string(proc_root);
    table.budget = budget;
    return table;
}

void sample_tree(MemberTable& table, int root, std::vector<MemberReading>& readings) {
    readings.clear();
    ++table.walk;
    if (table.child_lists && !walk_child_lists(table, root, readings)) {
        table.child_lists = false;
        readings.clear();
        ++table.walk;
    }
    if (!table.child_lists) {
        std::set<int> tree = get_all_descendants_by_scan(root, table.proc_root);
        read_listed(table, std::vector<int>(tree.begin(), tree.end()), readings);
        std::set<int> out;
        for (const MemberReading& one : readings) {
            if (one.pid == root || !left_out(table, one.pid)) continue;
            for (int pid : get_all_descendants_by_scan(one.pid, table.proc_root)) out.insert(pid);
            out.insert(one.pid);
        }
        if (!out.empty()) {
            readings.erase(std::remove_if(readings.begin(), readings.end(),
                                          [&out](const MemberReading& one) {
                                              return out.count(one.pid) != 0;
                                          }),
                           readings.end());
        }
    }
    drop_unseen(table);
    sort_by_pid(readings);
    mark_shared_memory(table, readings);
}

void sample_members(MemberTable& table, const std::vector<int>& pids,
                    std::vector<MemberReading>& readings) {
    readings.clear();
    ++table.walk;
    std::vector<int> sorted = pids;
    std::sort(sorted.begin(), sorted.end());
    read_listed(table, sorted, readings);
    drop_unseen(table);
    mark_shared_memory(table, readings);
}

}  // namespace taskgauge

// cgroup v2 groups (see cgroup.h).
#include "cgroup.h"

#include "file_io.h"
#include "process_table.h"
#include "text_parsing.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace taskgauge {
namespace {

// The fields of one mountinfo line that say what is mounted where.
struct MountinfoLine {
    // All four fields are views into the mountinfo text and stay valid only as long as that text
    // does. The parsers below therefore copy what they return into a std::string.
    std::string_view root;  // the folder of the file system the mount shows
    std::string_view mount_point;
    std::string_view type;
    std::string_view super_options;
};

// "36 25 0:30 / /sys/fs/cgroup rw,... shared:9 - cgroup2 cgroup2 rw": the
// optional fields end at " - ", after which come the type, the source and
// the super options. None for a line without the " - "; a field the line
// lacks is empty.
std::optional<MountinfoLine> split_mountinfo_line(std::string_view line) {
    // The kernel writes spaces inside mountinfo paths as octal escapes, so a " - " with bare
    // spaces cannot come from a folder's name.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    MountinfoLine out;
    Tokens after(line.substr(dash + 3));
    out.type = after.next();
    after.next();  // the source
    out.super_options = after.next();
    Tokens fields(line.substr(0, dash));
    // Counting from zero, the example line gives 36, 25, 0:30, then "/" as the root at index 3 and
    // "/sys/fs/cgroup" as the mount point at index 4. The mount options and the optional fields
    // after them are not read.
    for (int i = 0; i < 5; ++i) {
        const std::string_view field = fields.next();
        if (i == 3) out.root = field;
        if (i == 4) out.mount_point = field;
    }
    return out;
}

}  // namespace

// The first usable cgroup2 line wins, and later ones are not looked at. The result is an owned
// copy because own_group_dir reads its next file into the same FileText.
std::optional<std::string> parse_cgroup2_mount(std::string_view mountinfo) {
    Lines lines(mountinfo);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        const std::optional<MountinfoLine> mount = split_mountinfo_line(*line);
        if (!mount || mount->type != "cgroup2" || mount->mount_point.empty()) continue;
        return std::string(mount->mount_point);
    }
    return std::nullopt;
}

// The v2 hierarchy has number 0 and an empty controller list, so "0::/user.slice/a" gives
// "/user.slice/a". On a host with v1 hierarchies the other lines start differently and are passed
// over.
std::optional<std::string> parse_unified_path(std::string_view proc_self_cgroup) {
    Lines lines(proc_self_cgroup);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        if (line->substr(0, 3) == "0::") return std::string(line->substr(3));
    }
    return std::nullopt;
}

std::optional<V1Mount> parse_v1_controller_mount(std::string_view mountinfo,
                                                 std::string_view controller) {
    // "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory":
    // the super options name the hierarchy's controllers.
    Lines lines(mountinfo);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        const std::optional<MountinfoLine> mount = split_mountinfo_line(*line);
        // The type must match in full: "cgroup2" mounts have no controller names in their super
        // options and are skipped here.
        if (!mount || mount->type != "cgroup") continue;
        std::string_view options = mount->super_options;
        bool carries = false;
        // Whole names are compared between commas, so "rw,memory" is tried as "rw" and then
        // "memory", and a longer name that merely contains the controller's does not match. For
        // the last name comma is npos, which makes substr take the rest and then empties options
        // to end the loop.
        while (!options.empty()) {
            const std::size_t comma = options.find(',');
            if (options.substr(0, comma) == controller) carries = true;
            options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        }
        // v1_group_dir needs both the mount point and the root, so a line lacking either is passed
        // over and the search goes on.
        if (!carries || mount->mount_point.empty() || mount->root.empty()) continue;
        return V1Mount{std::string(mount->mount_point), std::string(mount->root)};
    }
    return std::nullopt;
}

// A line reads number:controllers:path. "9:memory:/jobs/a" has its colons at 1 and 8, giving the
// names "memory" and the path "/jobs/a"; later colons belong to the path. The v2 line "0::/x" has
// no names, so the inner loop does not run for it.
std::optional<std::string> parse_v1_controller_path(std::string_view proc_self_cgroup,
                                                    std::string_view controller) {
    Lines lines(proc_self_cgroup);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        const std::size_t first = line->find(':');
        // A missing first colon is passed on as npos, so the one check below covers both colons.
        const std::size_t second = first == std::string_view::npos ? first : line->find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view names = line->substr(first + 1, second - first - 1);
        while (!names.empty()) {
            const std::size_t comma = names.find(',');
            if (names.substr(0, comma) == controller) return std::string(line->substr(second + 1));
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        }
    }
    return std::nullopt;
}

// Turns a path within the hierarchy into a folder reachable through the mount. With root "/jobs"
// mounted at "/mnt/memory", the path "/jobs/a" becomes "/mnt/memory/a". With root "/" the path is
// appended whole, except that "/" itself adds nothing, which avoids a trailing slash.
std::optional<std::string> v1_group_dir(const V1Mount& mount, const std::string& path) {
    if (mount.root == "/") return path == "/" ? mount.mount_point : mount.mount_point + path;
    // The mount shows only the root's sub-tree: the path must lie in it.
    if (path == mount.root) return mount.mount_point;
    // The slash after the prefix matters: without that test the root "/jobs" would also accept
    // "/jobs2/a" and give the wrong folder "/mnt/memory2/a".
    if (path.compare(0, mount.root.size(), mount.root) == 0 && path.size() > mount.root.size() &&
        path[mount.root.size()] == '/') {
        return mount.mount_point + path.substr(mount.root.size());
    }
    return std::nullopt;
}

// Adds up the devices, one per line: "8:0 rbytes=100 wbytes=50" and "8:16 rbytes=7" give 107 bytes
// read and 50 written. A total that no line mentions stays empty, which is different from a
// counted zero.
GroupTotals parse_io_stat(std::string_view text) {
    GroupTotals totals;
    // A sum past what an int64 holds is not known; it stays so for the
    // devices after it.
    bool lost_read = false, lost_write = false;
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        Tokens tokens(*line);
        tokens.next();  // the device, major:minor
        for (std::string_view pair = tokens.next(); !pair.empty(); pair = tokens.next()) {
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view key = pair.substr(0, equals);
            std::optional<std::int64_t>* into = key == "rbytes"   ? &totals.io_read_bytes
                                                : key == "wbytes" ? &totals.io_write_bytes
                                                                  : nullptr;
            if (into == nullptr) continue;
            // The flag belongs to the same total that into points at, so reads that overflow do
            // not discard the writes.
            bool& lost = into == &totals.io_read_bytes ? lost_read : lost_write;
            std::size_t pos = equals + 1;
            const std::optional<std::int64_t> value = parse_int64_at(pair, pos);
            // The kernel's counters are unsigned: a sign is no counter of its.
            if (!value || pos != pair.size() || *value < 0 || lost) continue;
            std::int64_t sum = 0;
            // An empty total counts as 0 for the first device. On overflow the total is emptied,
            // and without the flag the next device would start it again from 0 and pass off a
            // partial sum as the whole.
            if (__builtin_add_overflow(into->value_or(0), *value, &sum)) {
                lost = true;
                into->reset();
                continue;
            }
            *into = sum;
        }
    }
    return totals;
}

// Each line is a key and a number, and the number is parsed from where the key's token ended. Keys
// other than the three below are ignored, and a key that does not appear leaves its total empty.
GroupTotals parse_cpu_stat(std::string_view text) {
    GroupTotals totals;
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        Tokens tokens(*line);
        const std::string_view key = tokens.next();
        std::size_t pos = tokens.position();
        const std::optional<std::int64_t> value = parse_int64_at(*line, pos);
        if (!value) continue;
        if (key == "usage_usec") totals.usage_usec = value;
        if (key == "user_usec") totals.user_usec = value;
        if (key == "system_usec") totals.system_usec = value;
    }
    return totals;
}

namespace {

// "avg10=1.50": the number after key= as a double; digits, one optional
// point and digits after it, nothing else. None for anything else.
std::optional<double> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double whole = 0.0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) whole = whole * 10.0 + (text[i] - '0');
    // At least one digit must stand before the point, so ".5" is refused; the check below refuses
    // "1." in the same way.
    if (i == 0) return std::nullopt;
    if (i == text.size()) return whole;
    if (text[i] != '.' || i + 1 == text.size()) return std::nullopt;
    double scale = 0.1;
    // The first ++i steps over the point, then each digit weighs a tenth of the one before: "1.50"
    // is 1 + 5 * 0.1 + 0 * 0.01.
    for (++i; i < text.size(); ++i, scale *= 0.1) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        whole += (text[i] - '0') * scale;
    }
    return whole;
}

// The fields of one pressure line after its kind word; none unless each of
// avg10, avg60, avg300 and total is there once and reads.
std::optional<PressureLine> parse_pressure_fields(Tokens& tokens) {
    PressureLine line;
    // One bit per field: avg10 is 1, avg60 is 2, avg300 is 4 and total is 8. A bit already set
    // means a repeated key, which refuses the line, and all four together make the 15 tested at
    // the end.
    unsigned seen = 0;
    for (std::string_view pair = tokens.next(); !pair.empty(); pair = tokens.next()) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        // The total is a count of microseconds and is kept as an integer, while the averages are
        // decimals and go through parse_decimal.
        if (key == "total") {
            std::size_t pos = 0;
            const std::optional<std::int64_t> total = parse_int64_at(value, pos);
            if (!total || *total < 0 || pos != value.size() || value[0] == '+' || (seen & 8u)) {
                return std::nullopt;
            }
            line.total_usec = *total;
            seen |= 8u;
            continue;
        }
        double* into = key == "avg10" ? &line.avg10 : key == "avg60" ? &line.avg60 : key == "avg300" ? &line.avg300 : nullptr;
        // An unknown key also gets 4 here, which does no harm because the next test skips it
        // before the bit is used.
        const unsigned bit = key == "avg10" ? 1u : key == "avg60" ? 2u : 4u;
        // A key this parser does not know is left alone: a later kernel may add one.
        if (into == nullptr) continue;
        const std::optional<double> number = parse_decimal(value);
        if (!number || (seen & bit)) return std::nullopt;
        *into = *number;
        seen |= bit;
    }
    if (seen != 15u) return std::nullopt;
    return line;
}

}  // namespace

// The "some" line is required, and a malformed one makes the whole file unreadable. The "full"
// line is optional, and a malformed one merely leaves that half empty. The first line of each kind
// counts.
std::optional<Pressure> parse_pressure(std::string_view text) {
    std::optional<PressureLine> some;
    std::optional<PressureLine> full;
    // Needed beside full itself: after a malformed "full" line full is still empty, and without
    // the flag a second such line would be taken in its place. "some" needs no flag because its
    // failure returns at once.
    bool full_seen = false;
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        Tokens tokens(*line);
        const std::string_view kind = tokens.next();
        if (kind == "some" && !some) {
            some = parse_pressure_fields(tokens);
            if (!some) return std::nullopt;
        } else if (kind == "full" && !full_seen) {
            full_seen = true;
            full = parse_pressure_fields(tokens);
        }
    }
    if (!some) return std::nullopt;
    return Pressure{*some, full};
}

// Keeps the running totals and drops the averages, since totals can be subtracted between two
// readings, as group_totals_since does. A file that could not be read leaves both of its fields
// empty.
StallTotals stall_totals(const std::optional<Pressure>& cpu, const std::optional<Pressure>& memory,
                         const std::optional<Pressure>& io) {
    StallTotals totals;
    const auto take = [](const std::optional<Pressure>& file, std::optional<std::int64_t>& some,
                         std::optional<std::int64_t>& full) {
        if (!file) return;
        some = file->some.total_usec;
        if (file->full) full = file->full->total_usec;
    };
    take(cpu, totals.cpu_some_usec, totals.cpu_full_usec);
    take(memory, totals.memory_some_usec, totals.memory_full_usec);
    take(io, totals.io_some_usec, totals.io_full_usec);
    return totals;
}

namespace {

// There is no O_CREAT, so a control file the kernel does not offer is a failure. The text goes out
// in a single write because cgroup files take each write as one complete request; a short write is
// reported as failure, not continued.
bool write_text(const std::string& path, std::string_view text) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    while (true) {
        const ssize_t wrote = ::write(file.get(), text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        return wrote == ssize_t(text.size());
    }
}

}  // namespace

// Joins the mount point and this process's path in the hierarchy: "/sys/fs/cgroup" and
// "/user.slice" give "/sys/fs/cgroup/user.slice". An empty string means no group was found, and
// make_group_under accepts that as a parent by returning empty too.
std::string own_group_dir() {
    FileText text;
    if (!text.read_whole("/proc/self/mountinfo")) return {};
    const std::optional<std::string> mount = parse_cgroup2_mount(text.view());
    if (!mount) return {};
    if (!text.read_whole("/proc/self/cgroup")) return {};
    const std::optional<std::string> path = parse_unified_path(text.view());
    if (!path) return {};
    // A path the caller cannot see from its own namespace reads "/..": the
    // mount point is the best we can do then.
    if (path->rfind("/..", 0) == 0) return *mount;
    return *path == "/" ? *mount : *mount + *path;
}

const std::string& own_group_dir_cached() {
    // Worked out on the first call and kept for the life of the process, an empty result included.
    // If the process later moves to another group, this still names the one it was in at that
    // first call.
    static const std::string dir = own_group_dir();
    return dir;
}

std::string own_memory_group_v1_dir() {
    FileText text;
    if (!text.read_whole("/proc/self/mountinfo")) return {};
    const std::optional<V1Mount> mount = parse_v1_controller_mount(text.view(), "memory");
    if (!mount) return {};
    if (!text.read_whole("/proc/self/cgroup")) return {};
    const std::optional<std::string> path = parse_v1_controller_path(text.view(), "memory");
    if (!path) return {};
    // A path outside the part of the hierarchy that the mount shows has no folder to name, so it
    // ends as the empty string like the other failures.
    return v1_group_dir(*mount, *path).value_or(std::string());
}

const std::string& own_memory_group_v1_dir_cached() {
    static const std::string dir = own_memory_group_v1_dir();
    return dir;
}

namespace {

// A new folder under parent, named for this process and a serial, where
// parent holds `marker` (a file only a group of the wanted kind has: a plain
// folder would take the mkdir and then fail every later step).
std::string make_group_under(const std::string& parent, const char* marker) {
    // Without this an empty parent would turn the marker's path into one at the file system's
    // root.
    if (parent.empty()) return {};
    if (::access((parent + "/" + marker).c_str(), F_OK) != 0) return {};
    // Shared by all callers in the process, so two threads never try the same name. The process id
    // keeps different processes apart, as in "taskgauge-4242-0".
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = parent + "/taskgauge-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(serial.fetch_add(1));
        if (::mkdir(name.c_str(), 0755) == 0) return name;
        // A name already taken, perhaps left by an ended process with the same id, is worth
        // another serial. Other errors, such as a missing permission, would meet the next name as
        // well.
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

std::string create_group(const std::string& parent) {
    // cgroup.controllers exists in v2 groups only (a v1 group has cgroup.procs too).
    return make_group_under(parent, "cgroup.controllers");
}

std::string create_memory_group_v1(const std::string& parent) {
    // The marker is the very file read_memory_peak_v1 reads, so a group made here can report its
    // peak.
    return make_group_under(parent, "memory.max_usage_in_bytes");
}

bool group_has_memory_controller(const std::string& group) {
    // The same file gives read_group_totals its memory peak, so false here means that figure will
    // stay empty.
    return ::access((group + "/memory.peak").c_str(), F_OK) == 0;
}

// None covers both an unreadable file and text that does not start with a number. What follows the
// number, such as the newline, is not checked.
std::optional<std::int64_t> read_memory_peak_v1(const std::string& group) {
    FileText text;
    if (!text.read_whole((group + "/memory.max_usage_in_bytes").c_str())) return std::nullopt;
    std::size_t pos = 0;
    return parse_int64_at(text.view(), pos);
}

bool join_group(const std::string& group, int pid) {
    // A process id written to cgroup.procs moves that process with all its threads. Children it
    // has already started stay where they are, so the join must come before it starts any that
    // should be counted.
    return write_text(group + "/cgroup.procs", std::to_string(pid));
}

// Returns as fork does: 0 in the child, the child's id in the parent, -1 on failure. With joined
// true the child is in the group from its first instruction; with joined false it is still in the
// caller's group and has to be moved by a separate join.
pid_t fork_into_group(const std::string& group, bool& joined) {
    joined = false;
    if (!group.empty()) {
        const FileDescriptor folder(::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) {
            // The zeroed fields matter: with no stack given, the child carries on with a copy of
            // the caller's, as after a fork. SIGCHLD as the exit signal lets the parent wait for
            // it in the ordinary way.
            clone_args args{};
            args.flags = CLONE_INTO_CGROUP;
            args.exit_signal = SIGCHLD;
            args.cgroup = std::uint64_t(folder.get());
            const long pid = ::syscall(SYS_clone3, &args, sizeof args);
            if (pid >= 0) {
                // Runs in both processes, since pid is 0 in the child, so each side sees that no
                // join is needed.
                joined = true;
                return pid_t(pid);
            }
            // ENOSYS, E2BIG (before 5.7), or a group the kernel will not
            // take a process into: fall back to a fork and a join.
        }
    }
    return ::fork();
}

// Writing 0 to a v1 tasks file moves the thread that writes it and no other. The process to be
// moved must therefore call this itself, while it has a single thread.
bool join_group_v1_single_threaded(const std::string& group) {
    return write_text(group + "/tasks", "0");
}

// An unreadable file and a group without processes both give an empty list. The list is a
// snapshot: members can end or fork as soon as it is read.
std::vector<int> read_group_members(const std::string& group) {
    std::vector<int> members;
    FileText text;
    if (!text.read_whole((group + "/cgroup.procs").c_str())) return members;
    parse_children(text.view(), [&](int pid) { members.push_back(pid); });
    return members;
}

// The kernel sends SIGKILL to everything in the group and in the groups below it, including
// processes being forked meanwhile. False where the kernel has no cgroup.kill, and the caller then
// needs another way.
bool kill_group(const std::string& group) { return write_text(group + "/cgroup.kill", "1"); }

GroupTotals group_totals_since(const GroupTotals& now, const GroupTotals& before) {
    const auto since = [](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
        // 5000 now and 1200 before give 3800. With nothing known before, the present value stands
        // as it is, and with nothing known now the result is empty.
        return a && b ? std::optional<std::int64_t>(*a - *b) : a;
    };
    // Starting from a copy keeps the memory peak as it is now: a highest value, unlike a counter,
    // cannot be subtracted.
    GroupTotals totals = now;
    totals.usage_usec = since(now.usage_usec, before.usage_usec);
    totals.user_usec = since(now.user_usec, before.user_usec);
    totals.system_usec = since(now.system_usec, before.system_usec);
    totals.io_read_bytes = since(now.io_read_bytes, before.io_read_bytes);
    totals.io_write_bytes = since(now.io_write_bytes, before.io_write_bytes);
    totals.stalls.cpu_some_usec = since(now.stalls.cpu_some_usec, before.stalls.cpu_some_usec);
    totals.stalls.cpu_full_usec = since(now.stalls.cpu_full_usec, before.stalls.cpu_full_usec);
    totals.stalls.memory_some_usec = since(now.stalls.memory_some_usec, before.stalls.memory_some_usec);
    totals.stalls.memory_full_usec = since(now.stalls.memory_full_usec, before.stalls.memory_full_usec);
    totals.stalls.io_some_usec = since(now.stalls.io_some_usec, before.stalls.io_some_usec);
    totals.stalls.io_full_usec = since(now.stalls.io_full_usec, before.stalls.io_full_usec);
    return totals;
}

GroupTotals read_group_totals(const std::string& group) {
    FileText text;
    GroupTotals totals;
    // This assignment replaces the whole struct, so it has to come before the peak and the I/O
    // totals are filled in. Each file is independent, and one that cannot be read leaves its own
    // fields empty.
    if (text.read_whole((group + "/cpu.stat").c_str())) totals = parse_cpu_stat(text.view());
    if (text.read_whole((group + "/memory.peak").c_str())) {
        std::size_t pos = 0;
        totals.memory_peak_bytes = parse_int64_at(text.view(), pos);
    }
    if (text.read_whole((group + "/io.stat").c_str())) {
        // Parsed into a struct of its own, with just the two I/O fields copied, because assigning
        // it whole would wipe the CPU times and the peak.
        const GroupTotals io = parse_io_stat(text.view());
        totals.io_read_bytes = io.io_read_bytes;
        totals.io_write_bytes = io.io_write_bytes;
    }
    std::optional<Pressure> pressure[3];
    for (int i = 0; i < 3; ++i) {
        // The entries of kPressureFiles must begin with a slash, as none is added here, and must
        // be in the order cpu, memory, io that the call below relies on.
        if (text.read_whole((group + kPressureFiles[i]).c_str())) pressure[i] = parse_pressure(text.view());
    }
    totals.stalls = stall_totals(pressure[0], pressure[1], pressure[2]);
    return totals;
}

// The kernel refuses with EBUSY while the group still holds processes or child groups, and killed
// processes take a moment to leave. So it tries up to 100 times with 2 ms between, about 0.2 s in
// all. It kills nothing itself, so the group should be emptied first. A group that is already gone
// counts as removed.
bool remove_group(const std::string& group) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return true;
        if (errno != EBUSY) return false;
        timespec pause{0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace taskgauge

// The least /proc reading that one sample of a process tree needs, as the
// yardstick the monitor's per-sample cost is held against, in two forms:
// - open-read-close: per member, list its tasks, read each task's child
//   list (the kernel keeps children per thread), then read the member's stat
//   (user and system time) and status (resident size), every file opened,
//   read and closed each time;
// - kept: per member, descriptors for stat, statm (resident pages) and each
//   task's child list stay open and are read with pread at offset 0; the
//   task listing is read again only when stat's thread count changes, and a
//   member's descriptors are closed when it leaves the tree.
// Nothing else is read.
//
// Usage: floor ROOT_PID SECONDS INTERVAL_SECONDS [kept]
// Samples the tree under ROOT_PID on an absolute schedule for SECONDS and
// prints one JSON line: samples taken, samples due, this process's CPU time
// per sample and per wall second, and the members seen in the last sample.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) close(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

struct Dir {
    DIR* dir = nullptr;
    explicit Dir(DIR* d) : dir(d) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir != nullptr) closedir(dir);
    }
};

struct MemberSample {
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    unsigned long long rss_kb = 0;
};

// Reads a whole small /proc file into buf; false when the process is gone.
bool read_file(const char* path, std::string& buf) {
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return false;
    buf.clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = read(f.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Blank-separated decimal pids, as in task/<tid>/children.
void parse_children(std::string_view text, std::vector<int>& out) {
    long value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
            out.push_back(static_cast<int>(value));
            value = -1;
        }
    }
    if (value >= 0) out.push_back(static_cast<int>(value));
}

// utime and stime are fields 14 and 15 of man 5 proc, counted from the last
// ')' so that a command name holding blanks or ')' shifts nothing.
std::optional<std::pair<unsigned long long, unsigned long long>> parse_stat_times(std::string_view text) {
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string_view::npos) return std::nullopt;
    size_t pos = close_paren + 1;
    int field = 2;  // the name was field 2
    unsigned long long utime = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        ++field;
        if (field == 14 || field == 15) {
            unsigned long long v = 0;
            for (size_t i = pos; i < end && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
            if (field == 14) {
                utime = v;
            } else {
                return std::make_pair(utime, v);
            }
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<unsigned long long> parse_status_rss_kb(std::string_view text) {
    size_t at = text.find("\nVmRSS:");
    if (at == std::string_view::npos) return std::nullopt;
    unsigned long long v = 0;
    size_t i = at + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

// Hands `use` the path of each of pid's tasks' child lists: a child started
// from a non-main thread shows only under that thread's children file.
template <typename Use>
void for_each_children_file(int pid, Use use) {
    char path[300];  // room for any directory entry name
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    Dir tasks(opendir(path));
    if (tasks.dir == nullptr) return;
    while (dirent* entry = readdir(tasks.dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", pid, entry->d_name);
        use(static_cast<const char*>(path));
    }
}

// Members of the tree under root, the root first.
void collect_members(int root, std::vector<int>& members, std::string& buf) {
    members.clear();
    members.push_back(root);
    for (size_t next = 0; next < members.size(); ++next) {
        for_each_children_file(members[next], [&](const char* path) {
            if (read_file(path, buf)) parse_children(buf, members);
        });
    }
}

MemberSample sample_tree(int root, std::vector<int>& members, std::string& buf) {
    collect_members(root, members, buf);
    MemberSample total;
    char path[64];
    for (int pid : members) {
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        if (!read_file(path, buf)) continue;
        if (auto times = parse_stat_times(buf)) {
            total.utime += times->first;
            total.stime += times->second;
        }
        std::snprintf(path, sizeof path, "/proc/%d/status", pid);
        if (!read_file(path, buf)) continue;
        if (auto rss = parse_status_rss_kb(buf)) total.rss_kb += *rss;
    }
    return total;
}

// The whole file behind a kept descriptor, from offset 0; false once the
// process it belongs to has ended (ESRCH).
bool pread_file(int fd, std::string& buf) {
    buf.resize(4096);
    size_t size = 0;
    for (;;) {
        if (size == buf.size()) buf.resize(buf.size() * 2);
        const size_t room = buf.size() - size;
        ssize_t n = pread(fd, &buf[size], room, static_cast<off_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        size += static_cast<size_t>(n);
        // A seq file fills at most a page per read, stopping before a record
        // that does not fit: a short read past half a page may not be the end.
        if (n == 0 || (static_cast<size_t>(n) < room && n < 2048)) break;
    }
    buf.resize(size);
    return true;
}

// Field 20 of stat, the thread count, counted from the last ')'.
long parse_stat_threads(std::string_view text) {
    size_t pos = text.rfind(')');
    if (pos == std::string_view::npos) return -1;
    ++pos;
    for (int field = 3; field <= 20; ++field) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        if (field == 20) return std::atol(std::string(text.substr(pos, end - pos)).c_str());
        pos = end;
    }
    return -1;
}

struct KeptMember {
    Fd stat;
    Fd statm;
    std::vector<Fd> children;
    long threads = -1;
    unsigned long long walk = 0;
};

struct KeptTable {
    std::map<int, KeptMember> members;
    unsigned long long walk = 0;
};

MemberSample sample_tree_kept(int root, KeptTable& table, std::vector<int>& members, std::string& buf) {
    MemberSample total;
    ++table.walk;
    members.clear();
    members.push_back(root);
    char path[300];
    for (size_t next = 0; next < members.size(); ++next) {
        int pid = members[next];
        KeptMember& m = table.members[pid];
        if (m.walk == table.walk) continue;
        m.walk = table.walk;
        if (m.stat.fd < 0) {
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            m.stat = Fd(open(path, O_RDONLY | O_CLOEXEC));
            std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
            m.statm = Fd(open(path, O_RDONLY | O_CLOEXEC));
        }
        if (m.stat.fd < 0 || !pread_file(m.stat.fd, buf)) {
            table.members.erase(pid);
            continue;
        }
        if (auto times = parse_stat_times(buf)) {
            total.utime += times->first;
            total.stime += times->second;
        }
        long threads = parse_stat_threads(buf);
        if (m.statm.fd >= 0 && pread_file(m.statm.fd, buf)) {
            size_t space = buf.find(' ');
            if (space != std::string::npos) total.rss_kb += std::strtoull(buf.c_str() + space, nullptr, 10) * 4;
        }
        if (threads != m.threads) {
            m.children.clear();
            m.threads = threads;
            for_each_children_file(pid, [&m](const char* list) {
                m.children.emplace_back(open(list, O_RDONLY | O_CLOEXEC));
            });
        }
        for (const Fd& list : m.children) {
            if (list.fd >= 0 && pread_file(list.fd, buf)) parse_children(buf, members);
        }
    }
    for (auto it = table.members.begin(); it != table.members.end();) {
        it = it->second.walk == table.walk ? std::next(it) : table.members.erase(it);
    }
    std::vector<int> unique;
    for (const auto& entry : table.members) unique.push_back(entry.first);
    members.swap(unique);
    return total;
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

void add_seconds(timespec& t, double s) {
    long long ns = t.tv_nsec + static_cast<long long>(s * 1e9);
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "kept")) {
        std::fprintf(stderr, "usage: floor ROOT_PID SECONDS INTERVAL_SECONDS [kept]\n");
        return 2;
    }
    const bool kept = argc == 5;
    KeptTable table;
    int root = std::atoi(argv[1]);
    double duration = std::atof(argv[2]);
    double interval = std::atof(argv[3]);
    if (root <= 0 || duration <= 0 || interval <= 0) {
        std::fprintf(stderr, "floor: bad arguments\n");
        return 2;
    }
    std::vector<int> members;
    members.reserve(1024);
    std::string buf;
    buf.reserve(8192);
    const auto sample = [&] { return kept ? sample_tree_kept(root, table, members, buf) : sample_tree(root, members, buf); };
    sample();  // warm the page cache and allocations, open the kept descriptors

    unsigned long long samples = 0;
    unsigned long long checksum = 0;
    timespec start = now();
    double cpu_start = cpu_seconds();
    timespec deadline = start;
    for (;;) {
        MemberSample s = sample();
        checksum += s.utime + s.stime + s.rss_kb;
        ++samples;
        add_seconds(deadline, interval);
        // A loop that falls behind its schedule still stops on time.
        if (seconds(deadline) - seconds(start) > duration || seconds(now()) - seconds(start) > duration) break;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
    double cpu = cpu_seconds() - cpu_start;
    double wall = seconds(now()) - seconds(start);
    std::printf(
        "{\"samples\": %llu, \"due\": %.3f, \"cpu_us_per_sample\": %.3f, \"cpu_per_wall\": %.5f, "
        "\"wall_s\": %.4f, \"members\": %zu, \"checksum\": %llu}\n",
        samples, wall / interval, cpu * 1e6 / static_cast<double>(samples), cpu / wall, wall, members.size(),
        checksum);
    return 0;
}

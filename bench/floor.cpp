// The least /proc reading that one sample of a process tree needs, as the
// yardstick the monitor's per-sample cost is held against: per member, list
// its tasks, read each task's child list (the kernel keeps children per
// thread), then read the member's stat (user and system time) and status
// (resident size). Every file is opened, read and closed each time, as a
// monitor without cached descriptors would do; nothing else is read.
//
// Usage: floor ROOT_PID SECONDS INTERVAL_SECONDS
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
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

// Members of the tree under root, the root first; each member's tasks are
// listed because a child started from a non-main thread shows only under
// that thread's children file.
void collect_members(int root, std::vector<int>& members, std::string& buf) {
    members.clear();
    members.push_back(root);
    char path[300];  // room for any directory entry name
    for (size_t next = 0; next < members.size(); ++next) {
        int pid = members[next];
        std::snprintf(path, sizeof path, "/proc/%d/task", pid);
        Dir tasks(opendir(path));
        if (tasks.dir == nullptr) continue;
        while (dirent* entry = readdir(tasks.dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", pid, entry->d_name);
            if (read_file(path, buf)) parse_children(buf, members);
        }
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
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor ROOT_PID SECONDS INTERVAL_SECONDS\n");
        return 2;
    }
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
    sample_tree(root, members, buf);  // warm the page cache and allocations

    unsigned long long samples = 0;
    unsigned long long checksum = 0;
    timespec start = now();
    double cpu_start = cpu_seconds();
    timespec deadline = start;
    for (;;) {
        MemberSample s = sample_tree(root, members, buf);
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

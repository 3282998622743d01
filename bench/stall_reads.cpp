// What the stall figures add to one sample of a command in a group of its
// own: the reads every sample makes there (cgroup.procs, each member's stat
// and statm, cpu.stat), then the same plus cpu.pressure, memory.pressure and
// io.pressure, all through the descriptors the sampler keeps. The group is
// made beside this program's own, holds MEMBERS sleeping processes, and is
// removed at the end.
//
// Usage: stall_reads [MEMBERS] [SAMPLES]    (defaults 4 and 20000)
// Prints one JSON line: microseconds of this process's CPU per sample
// without and with the pressure reads, and the share added.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cgroup.h"
#include "member_files.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// CPU microseconds per sample of `samples` samples, the pressure files read
// or not; the sum of what was read keeps the reads from being left out.
double per_sample(taskgauge::GroupFiles& group, taskgauge::MemberTable& table, int samples,
                  bool stalls, std::int64_t& sink) {
    std::vector<int> pids;
    std::vector<taskgauge::MemberReading> readings;
    const double start = cpu_seconds();
    for (int i = 0; i < samples; ++i) {
        taskgauge::read_group_pids(group, pids);
        taskgauge::sample_members(table, pids, readings);
        sink += taskgauge::read_group_cpu(group).usage_usec.value_or(0);
        if (stalls) sink += taskgauge::read_group_stalls(group).cpu_some_usec.value_or(0);
    }
    return (cpu_seconds() - start) / samples * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int members = argc > 1 ? std::atoi(argv[1]) : 4;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 20000;
    const std::string group = taskgauge::create_group(taskgauge::own_group_dir());
    if (group.empty()) {
        std::fprintf(stderr, "stall_reads: no cgroup v2 group can be made here\n");
        return 2;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < members; ++i) {
        bool joined = false;
        const pid_t pid = taskgauge::fork_into_group(group, joined);
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        if (pid > 0) children.push_back(pid);
    }
    taskgauge::GroupFiles files = taskgauge::open_group_files(group);
    taskgauge::MemberTable table = taskgauge::make_member_table();
    std::int64_t sink = 0;
    per_sample(files, table, samples / 10, true, sink);  // descriptors opened, caches warm
    // Alternated, so a change in the host's load falls on both alike.
    double without = 0.0;
    double with = 0.0;
    for (int round = 0; round < 5; ++round) {
        without += per_sample(files, table, samples / 5, false, sink);
        with += per_sample(files, table, samples / 5, true, sink);
    }
    without /= 5;
    with /= 5;
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    taskgauge::remove_group(group);
    std::printf("{\"members\": %d, \"samples\": %d, \"usec_per_sample_without\": %.2f, "
                "\"usec_per_sample_with\": %.2f, \"added_percent\": %.1f, \"sink\": %lld}\n",
                members, samples, without, with, (with - without) / without * 100.0,
                static_cast<long long>(sink % 10));
    return 0;
}

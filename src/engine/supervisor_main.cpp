// The supervisor program: what a command or a spawned interpreter starts
// from. The engine starts it by its absolute path inside the package with
// posix_spawn, so the caller is never copied; it forks and execs the
// command as GNU time does and supervises it (supervisor.h): subreaper,
// reaper of every member, the caller's pipe, the time-out's rounds, the
// cgroup membership. It links no Python.
//
//   taskgauge-supervisor [--grace S] [--wait-tree] [--group DIR]
//                        [--memory-group DIR] [--payload-fd=5] [--result-fd=6]
//                        -- COMMAND ARGS...
//
// Descriptor 3 carries the reports to the caller and 4 the caller's control
// pipe; the payload and result descriptors, when named, go to the command
// as 3 and 4.
#include "supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr int kReportFd = 3;
constexpr int kControlFd = 4;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "taskgauge-supervisor: %s\n"
                 "usage: taskgauge-supervisor [--grace S] [--wait-tree] [--group DIR] "
                 "[--memory-group DIR] [--payload-fd=N] [--result-fd=N] -- COMMAND [ARGS...]\n"
                 "(started by the taskgauge package; not meant to be run by hand)\n",
                 why);
    std::exit(2);
}

int descriptor_option(std::string_view value) {
    char* end = nullptr;
    const std::string text(value);
    const long fd = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || fd < 0 || fd > 1024 || ::fcntl(int(fd), F_GETFD) < 0) {
        usage("a descriptor option does not name an open descriptor");
    }
    return int(fd);
}

// Only the command's own descriptors may reach it: the supervisor's ends of
// the caller's pipes close when the child execs.
void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
    taskgauge::LaunchSpec launch;
    taskgauge::SubjectGroups groups;
    int payload_fd = -1;
    int result_fd = -1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--wait-tree") {
            launch.wait_tree = true;
        } else if (arg == "--grace" && i + 1 < argc) {
            char* end = nullptr;
            launch.grace_seconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(launch.grace_seconds >= 0.0)) usage("--grace needs seconds >= 0");
        } else if (arg == "--group" && i + 1 < argc) {
            groups.group = argv[++i];
        } else if (arg == "--memory-group" && i + 1 < argc) {
            groups.memory_group = argv[++i];
        } else if (arg.rfind("--payload-fd=", 0) == 0) {
            payload_fd = descriptor_option(arg.substr(13));
        } else if (arg.rfind("--result-fd=", 0) == 0) {
            result_fd = descriptor_option(arg.substr(12));
        } else {
            usage("unknown option");
        }
    }
    if (i >= argc) usage("no command after --");
    if (::fcntl(kReportFd, F_GETFD) < 0 || ::fcntl(kControlFd, F_GETFD) < 0) {
        usage("descriptors 3 and 4 must be the caller's pipes");
    }
    for (int fd : {kReportFd, kControlFd, payload_fd, result_fd}) {
        if (fd >= 0) close_on_exec(fd);
    }
    launch.argv.assign(argv + i, argv + argc);
    taskgauge::supervise(launch, groups, kReportFd, kControlFd, result_fd, payload_fd);
}

// Launching a command (or a spawned interpreter) under a supervisor of its own.
//
// The caller starts the supervisor program (supervisor_main.cpp, installed
// beside the package's engine) with posix_spawn, so nothing of the caller is
// copied; the supervisor forks and execs the command as GNU time does. It is
// a child subreaper, so every orphan of the subject's tree comes to it and
// stays measurable; it reaps everything, so the kernel's rusage of the
// whole tree reaches it; and it watches a pipe from the caller, so if the
// caller dies outright (SIGKILL, the OOM killer) it ends the whole tree
// before it goes. It runs no Python code and touches no Python object.
//
// Where the host allows, the child first joins a cgroup v2 group of its own
// (membership, cgroup.kill and exact totals); otherwise the tree is used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cgroup.h"
#include "child_transport.h"
#include "tree_end.h"

namespace taskgauge {

struct LaunchSpec {
    // The command, exec'ed in the child, searched on PATH.
    std::vector<std::string> argv;
    // The supervisor program's absolute path.
    std::string supervisor_program;
    // For a spawned interpreter: the caller's memory file holding the call
    // (-1: none), which the program finds on descriptor 3 (the caller keeps
    // its own descriptor), and the result pipe on descriptor 4.
    int payload_fd = -1;
    bool want_result = false;
    // The descriptors the command gets as its standard output and error (the
    // supervisor program's own too); -1: the caller's own 1 and 2.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Wait for every process of the tree, not just the child.
    bool wait_tree = false;
    double grace_seconds = 0.1;
    // Where the subject's group is made; empty: no group, the tree is used.
    std::string cgroup_parent;
    // Where a v1 memory group of the subject's own is made when its v2 group
    // has no memory controller (or there is none); empty: not made.
    std::string memory_group_parent;
};

enum class ReportKind : std::int32_t { kStarted = 1, kChildEnded = 2, kDone = 3 };

// One message from the supervisor; far below PIPE_BUF, so each write is whole.
struct SupervisorReport {
    ReportKind kind = ReportKind::kStarted;
    std::int32_t child = 0;
    std::int32_t status = 0;        // wait status of the child (kChildEnded)
    std::int32_t in_group = 0;      // the child joined the group (kStarted)
    std::int32_t exec_errno = 0;    // the command could not be exec'ed (kStarted)
    std::int32_t leftover = 0;      // members still running when the child ended
    // CLOCK_MONOTONIC, ns: kStarted, just before the child's fork; kChildEnded,
    // its reap; kDone, the last reap. The exact totals cover kStarted..kDone.
    std::int64_t at_ns = 0;
    // kDone: the supervisor's RUSAGE_CHILDREN once everything is reaped,
    // which covers every process of the tree.
    UsageTotals usage;
    // kDone: the supervisor's /proc/self/io after the reaps; -1 where unknown.
    std::int64_t io_read_bytes = -1;
    std::int64_t io_write_bytes = -1;
    // kDone, from the group: -1 where unknown.
    std::int64_t group_user_usec = -1;
    std::int64_t group_system_usec = -1;
    std::int64_t group_memory_peak = -1;  // v2 memory.peak, else the v1 memory group's
    // kDone: the group's stalled microseconds in StallTotals' order (cpu,
    // memory, io; some then full each); -1 where unknown.
    std::int64_t group_stall_usec[6] = {-1, -1, -1, -1, -1, -1};
};

// StallTotals as the report's words and back.
void stall_words(const StallTotals& stalls, std::int64_t (&words)[6]);
StallTotals stalls_of_words(const std::int64_t (&words)[6]);

struct Subject {
    pid_t supervisor = -1;
    pid_t child = -1;
    std::int64_t started_ns = 0;  // the report's at_ns: just before the child's fork
    std::string group;  // the group's folder when the child joined one
    // Every group made for the subject, joined or not: the supervisor removes
    // them at its end, the caller where the supervisor died first.
    std::string made_group;
    std::string made_memory_group;
    int exec_errno = 0;
    UniqueFd reports;   // supervisor -> caller
    UniqueFd control;   // caller -> supervisor; closing it ends the tree
    UniqueFd result;    // child -> caller, when wanted
};

// The groups a child joins before it runs anything: empty names none.
struct SubjectGroups {
    std::string group;         // cgroup v2: membership, kill, totals
    std::string memory_group;  // cgroup v1 memory: the memory-charge peak
};

// The supervisor's whole life, in the supervisor program: becomes a subreaper,
// forks the child, reports on report_fd, obeys control_fd ('T': stop the
// tree; end of data: the caller is gone, stop it at once), reaps every
// member and ends the process after the kDone report. result_fd and
// payload_fd (-1: none) go to the child; a command finds the payload on
// descriptor 3 and the result pipe on 4.
[[noreturn]] void supervise(LaunchSpec& launch, const SubjectGroups& groups, int report_fd,
                            int control_fd, int result_fd, int payload_fd);

// Starts the supervisor and the child and returns once the child has
// exec'ed (or failed to: exec_errno). Throws std::runtime_error when a pipe,
// the supervisor's start or its fork fails; nothing is left running then.
Subject launch_subject(LaunchSpec& launch);

// Asks the supervisor to stop the tree: SIGTERM to every member, the grace
// period, then SIGKILL until no member is left.
void request_stop(Subject& subject);

// Reads one report; false at end of data or on an error.
bool read_report(int fd, SupervisorReport& report);

// Blocking wait for the supervisor, resumed after signals; its wait status
// (0 where it was reaped before).
int reap_supervisor(Subject& subject);

}  // namespace taskgauge

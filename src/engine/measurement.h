// One measurement: the fixed-rate sampler over a subject's members, its
// timeline, and the totals at the end (exact where the kernel keeps them).
//
// Three ways in: measure_subject() for a command launched under a
// supervisor and measure_forked() for a callable's child, on the caller's
// thread until the subject ends; watch_process() for an existing process and its
// descendants, on whatever thread runs it, until told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_transport.h"
#include "forked_child.h"
#include "gpu_members.h"
#include "running_stats.h"
#include "supervisor.h"
#include "top_processes.h"

namespace taskgauge {

struct HostFacts {
    int cores = 1;
    std::string cpu_type;
    std::string architecture;
    std::int64_t total_ram_bytes = 0;
};
HostFacts read_host_facts();

// Columns of equal length, one row per sample.
struct Timeline {
    std::vector<double> t;  // seconds since the start
    std::vector<double> cpu_percent;
    std::vector<std::int64_t> rss_bytes;
    std::vector<double> pss_bytes;  // NaN where not read at that sample
    std::vector<std::int64_t> processes;
    // watch_process only (empty elsewhere): the tree's memory with the pages
    // descendants share with their parents counted once (held_memory.h).
    std::vector<std::int64_t> held_bytes;
    // The share of the row's span in which some task of the work was stalled
    // waiting for a CPU, for memory, for I/O (the group's pressure files), in
    // percent; NaN where not read (no group of the work's own, no pressure
    // accounting).
    std::vector<double> cpu_stall_percent;
    std::vector<double> memory_stall_percent;
    std::vector<double> io_stall_percent;
    std::vector<std::vector<double>> gpu_util;          // per device; NaN: unknown
    std::vector<std::vector<double>> gpu_memory_bytes;  // per device; NaN: unknown
};

struct GpuTotals {
    GpuDevice device;
    RunningStats util;  // samples with a reading
    std::optional<std::uint64_t> peak_memory_bytes;
};

struct ProgressSample {
    double seconds = 0.0;
    double cpu_percent = 0.0;
    std::int64_t rss_bytes = 0;
    std::int64_t processes = 0;
    std::optional<double> gpu_util_max;
};

struct MeasureOptions {
    double interval = 0.1;
    double timeout = 0.0;  // 0: none
    bool gpu = true;
    // The run lasts until the whole tree has ended, not just the child.
    bool wait_tree = false;
    // The costlier files have their own, slower cadence. smaps_rollup is
    // read first at the first sample one interval after the start (not at
    // the start itself, where a command may not have exec'd yet), then
    // every pss_period, ahead of it at a sample whose resident size is well
    // above any it was read at, and at a last look while the subject still
    // runs (a time-out, an interruption, the end of a watch).
    double hwm_period = 0.25;
    double pss_period = 0.5;
    // false: smaps_rollup is never read for PSS and USS (they stay unknown).
    // Its cost grows with the members' mapped memory, several milliseconds a
    // read for a process of 1 GiB; a long watch of a large process that needs
    // only resident sizes (a test session's) spares it. A watch still reads
    // its descendants' for what they added (held_memory.h), never its root's.
    bool rollups = true;
    // watch_process only: the root is the caller's own process, whose peak
    // counter (VmHWM) may be reset at the start so that it is the watch's
    // own. Nobody else's is ever reset: another program's peak is its own
    // figure, and what a watch saw of it is then sampled.
    bool reset_root_peak = false;
    double progress_period = 0.25;
    // Called with the newest sample every progress_period; false stops the
    // subject as an interruption does.
    std::function<bool(const ProgressSample&)> progress;
    // Polled every 50 ms at most; true stops the subject's tree.
    std::function<bool()> interrupted;
};

struct MeasureResult {
    std::string accounting = "tree";  // "cgroup" or "tree"
    bool completed = false;
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool timed_out = false;
    bool interrupted = false;
    int exec_errno = 0;
    double start_time = 0.0;  // seconds since the epoch
    double wall_seconds = 0.0;
    double cpu_user_seconds = 0.0;
    double cpu_system_seconds = 0.0;
    std::string cpu_source = "sampled";  // "cgroup", "rusage" or "sampled"
    // CPU seconds over the seconds they were counted in (the child's fork to
    // the last reap), × 100: never above cores × 100.
    double cpu_percent_mean = 0.0;
    double cpu_percent_max = 0.0;
    std::int64_t peak_rss_bytes = 0;
    // Resident sizes are always sampled; a group's memory charge is
    // peak_cgroup_memory_bytes. ("cgroup" is kept as a value results saved
    // by earlier versions may hold.)
    std::string peak_rss_source = "sampled";
    std::int64_t peak_process_rss_bytes = 0;
    // False where a member's peak counter holds more than the measurement
    // (a watched process that ran before it, whose counter is not reset):
    // its part of peak_process_rss_bytes is then its highest sample.
    bool peak_process_rss_exact = true;
    std::optional<std::int64_t> peak_pss_bytes;
    // The tree's peak unique set size (pages no process outside it maps),
    // read with PSS; none where never read.
    std::optional<std::int64_t> peak_uss_bytes;
    // The tree's resident size at the first sample that found a member
    // (watch_process: when watching began); none where no member was read.
    std::optional<std::int64_t> rss_start_bytes;
    // watch_process only: what the watched block added, the peak of the
    // tree's held memory (held_memory.h) less the same at the start, so a
    // forked copy of the watched process adds only what it stored itself.
    std::optional<std::int64_t> added_rss_bytes;
    double rss_mean_bytes = 0.0;
    std::int64_t max_processes = 0;
    std::int64_t leftover_processes = 0;
    // GNU time's other totals, from the reaper's own accounts (RUSAGE_CHILDREN
    // and its /proc/self/io after the reaps); none where unknown.
    std::optional<std::int64_t> page_faults_minor;
    std::optional<std::int64_t> page_faults_major;
    std::optional<std::int64_t> context_switches_voluntary;
    std::optional<std::int64_t> context_switches_involuntary;
    std::optional<std::int64_t> io_read_bytes;
    std::optional<std::int64_t> io_write_bytes;
    // The group's memory-charge peak (page cache and kernel memory counted):
    // what a container limit needs. Never stands in for peak_rss_bytes.
    std::optional<std::int64_t> peak_cgroup_memory_bytes;
    // The work's own group's stalled time since it was made (cgroup.h); none
    // outside a group and where the kernel keeps no pressure accounting.
    StallTotals stalls;
    // How the subject started: "exec", "fork", ...; none for a watched process.
    std::optional<std::string> start_method;
    // A command's (or spawned call's) supervisor died before its last report:
    // its wait status. The work it left was ended by the caller.
    std::optional<int> supervisor_lost_status;
    bool has_result = false;
    ByteBuffer result_bytes;
    HostFacts host;
    std::vector<GpuTotals> gpus;
    std::string gpu_error;
    // Members by command name, from the samples; highest CPU first.
    std::vector<TopProcess> top_processes;
    Timeline timeline;
};

// Samples the launched subject until its supervisor reports the end, then
// reaps the supervisor. A time-out, interruption or a false from progress
// stops the tree first. Never throws for measuring failures.
MeasureResult measure_subject(Subject& subject, const MeasureOptions& options, bool want_result);

// A callable's child that is its own supervisor (forked_child.h), forked by
// the caller or by the fork server.
struct ForkedSubject {
    pid_t child = -1;
    std::int64_t started_ns = 0;  // CLOCK_MONOTONIC just before the fork
    std::string group;  // the group the child joins (empty: none), removed at the end
    std::string memory_group;  // a v1 memory group the child joins, likewise
    UniqueFd control;   // 'T' asks the child to end its tree
    UniqueFd result;
    UniqueFd report;    // the child's ChildReport at its end
    // Readable once the child has ended (its pidfd, or the fork server's
    // socket); end() then gives its wait status and rusage.
    int end_fd = -1;
    std::function<RootEnd()> end;
    // The child waits for 'G' on control before anything of the call runs
    // (the fork server's), given once the start is taken.
    bool say_go = false;
    // The child lived before its call (forked ahead of it) and spent this
    // until it was handed the call: taken off its end's usage, and its
    // group's counters count from their reading just before the 'G'.
    std::optional<UsageTotals> usage_before;
};

// Samples the child and its tree until the child has ended and is reaped.
// In a group, members left by a child that did not end its own tree (it
// crashed or was killed from outside) are ended here and counted as
// leftovers; the group is removed. Never throws for measuring failures.
MeasureResult measure_forked(ForkedSubject& subject, const MeasureOptions& options);

// What the caller of watch_process uses to stop it from another thread.
struct WatchControl {
    WatchControl();
    std::atomic<bool> stop{false};
    UniqueFd wake;  // an eventfd; written to wake the sampler at once
    // Called on the sampling thread once the start is taken (clocks, members,
    // CPU baseline), so a caller can wait for it: what it then runs is
    // measured however late the thread was scheduled.
    std::function<void()> on_started;
    // CPU the sampling thread spent reading descendants' rollups for the
    // held memory (user, system; nanoseconds), readable while it runs: a
    // caller that watches its own process takes it out of its own CPU
    // figures, as it is the measuring's cost, not the work's.
    std::atomic<std::int64_t> held_user_ns{0};
    std::atomic<std::int64_t> held_system_ns{0};
    void request_stop();
};

// Samples pid and its descendants until control says stop or the process is
// gone. Totals are sampled (the process is not our child): CPU as the growth
// of utime+stime+cutime+cstime over the members.
MeasureResult watch_process(int pid, const MeasureOptions& options, WatchControl& control);

}  // namespace taskgauge

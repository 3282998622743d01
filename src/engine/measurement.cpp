// The sampler, its timeline and the totals (see measurement.h).
#include "measurement.h"

#include "cgroup.h"
#include "cpu_share.h"
#include "file_io.h"
#include "held_memory.h"
#include "host_inventory.h"
#include "member_files.h"
#include "memory_files.h"
#include "process_table.h"
#include "tree_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

namespace taskgauge {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInterruptCheckPeriod = 0.05;
// Names kept in top_processes: enough for a build's compilers, linkers and
// shells, few enough that a tree of many distinct commands stays small.
constexpr std::size_t kTopProcesses = 20;
// A sample whose resident size is this much above the highest one the
// rollups were read at reads them again ahead of their cadence: a new peak
// of PSS or USS mostly comes with new resident pages, and a short run must
// not wait half a second for it. The step is an eighth of what the tree
// added since the start, not of its size: a forked call starts as a copy of
// its caller, and an eighth of a 1 GiB copy would let a function that adds
// 100 MiB end unread. The floors bound the reads (each costs time that grows
// with the tree's mapped memory) to a few per doubling.
constexpr std::int64_t kRollupGrowthShare = 8;
constexpr std::int64_t kRollupGrowthFloor = 4 << 20;
constexpr std::int64_t kRollupGrowthSizeShare = 64;

bool rollups_due_by_growth(std::int64_t resident, std::int64_t read_at, std::int64_t start) {
    const std::int64_t step = std::max({(read_at - start) / kRollupGrowthShare,
                                        read_at / kRollupGrowthSizeShare, kRollupGrowthFloor});
    return resident >= read_at + step;
}

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double epoch_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Cumulative CPU seconds of a tree: a counter that only the end of a member
// that nobody in the tree waits for can make go down.
struct CpuCounter {
    double user = 0.0;
    double system = 0.0;
    // Of user + system, the ended children's times (cutime and cstime).
    double reaped = 0.0;
    // The members' threads at the read; 0: not known (a group's counter).
    std::int64_t threads = 0;
};

double ticks_per_second() {
    static const double ticks = ::sysconf(_SC_CLK_TCK) > 0 ? double(::sysconf(_SC_CLK_TCK)) : 100.0;
    return ticks;
}

// utime+cutime and stime+cstime over the members, plus the waited-for
// children's times of `reaper` (the supervisor, which reaps the subject's
// child and every orphan: their times land there when they end).
CpuCounter tree_cpu(const std::vector<MemberReading>& readings, int reaper) {
    std::int64_t user = 0;
    std::int64_t system = 0;
    std::int64_t reaped = 0;
    std::int64_t threads = 0;
    for (const MemberReading& one : readings) {
        if (!one.read) continue;
        if (one.pid != reaper) {
            user += one.times.utime;
            system += one.times.stime;
            threads += one.threads;
        }
        user += one.times.cutime;
        system += one.times.cstime;
        reaped += one.times.cutime + one.times.cstime;
    }
    return {double(user) / ticks_per_second(), double(system) / ticks_per_second(),
            double(reaped) / ticks_per_second(), threads};
}

// The reaper's account of the whole tree: its largest process and GNU
// time's counters.
void take_usage(MeasureResult& result, const UsageTotals& usage) {
    result.peak_process_rss_bytes = usage.maxrss_kb * 1024;
    result.page_faults_minor = usage.minor_faults;
    result.page_faults_major = usage.major_faults;
    result.context_switches_voluntary = usage.voluntary_switches;
    result.context_switches_involuntary = usage.involuntary_switches;
}

// The members of one sample (the reaper left out) and their resident bytes
// from statm, which agrees with status's VmRSS to the kB and costs a
// fraction of it.
std::int64_t split_members(const std::vector<MemberReading>& readings, int reaper,
                           std::vector<int>& members) {
    members.clear();
    std::int64_t pages = 0;
    for (const MemberReading& one : readings) {
        // A member in its parent's address space adds no pages, and no
        // rollup: the parent's reads count them.
        if (one.pid == reaper || one.shares_parent_memory) continue;
        members.push_back(one.pid);
        pages += one.resident_pages.value_or(0);
    }
    return pages * page_size_bytes();
}

CpuCounter group_cpu(GroupFiles& group, bool& ok) {
    const GroupTotals totals = read_group_cpu(group);
    ok = totals.user_usec && totals.system_usec;
    if (!ok) return {};
    return {double(*totals.user_usec) * 1e-6, double(*totals.system_usec) * 1e-6};
}

// The running state of one measurement's sampling.
struct Sampler {
    const MeasureOptions& options;
    double start = 0.0;  // monotonic seconds
    std::optional<GpuMemberSampler> gpu;
    std::vector<GpuMemberReading> readings;
    bool have_previous = false;
    CpuCounter previous;
    double previous_read_start = 0.0;  // when the previous counter's reads began
    double carry = 0.0;  // CPU seconds past the last row's ceiling (cpu_share.h)
    double cum_user = 0.0;
    double cum_system = 0.0;
    RunningStats cpu;
    RunningStats rss;
    std::int64_t max_rss = 0;
    std::int64_t max_processes = 0;
    std::int64_t peak_hwm = 0;
    // Members whose peak counter (VmHWM) counts from before the measurement
    // (ascending pids): their peak is their highest sample instead.
    std::vector<int> sampled_peaks;
    std::int64_t sampled_peak = 0;
    std::optional<std::int64_t> peak_pss;
    std::optional<std::int64_t> peak_uss;
    std::optional<std::int64_t> rss_start;
    // A watch's held memory (held_memory.h); its root stays -1 elsewhere.
    HeldMemory held;
    std::optional<std::int64_t> held_start;
    std::int64_t held_peak = 0;
    ProcessTally tally;
    double next_hwm = 0.0;
    double next_pss = 0.0;
    std::int64_t rollup_resident = 0;  // the highest resident size the rollups were read at
    ProgressSample last;
    // Per stall (cpu, memory, io): the group's stalled time at the last row
    // that read it, and that row's time. A new group's is nothing at its
    // making, the start; a read that failed leaves the last one standing.
    struct StallMark {
        std::int64_t usec = 0;
        double t = 0.0;
    };
    StallMark stall_marks[3];
    MeasureResult& result;

    Sampler(const MeasureOptions& opts, MeasureResult& into)
        : options(opts), next_pss(opts.interval), result(into) {}

    void start_gpu() {
        if (!options.gpu) {
            result.gpu_error = "GPU sampling was turned off";
            return;
        }
        gpu.emplace();
        result.gpu_error = gpu->error();
        for (const GpuDevice& device : gpu->devices()) {
            GpuTotals totals;
            totals.device = device;
            result.gpus.push_back(totals);
        }
        result.timeline.gpu_util.resize(result.gpus.size());
        result.timeline.gpu_memory_bytes.resize(result.gpus.size());
    }

    // The CPU counter at the start, so the first sample has a share.
    void baseline(const CpuCounter& counter, double t) {
        previous = counter;
        previous_read_start = t;
        have_previous = true;
    }

    void read_peaks(const std::vector<int>& members) {
        for (int pid : members) {
            if (std::binary_search(sampled_peaks.begin(), sampled_peaks.end(), pid)) continue;
            if (const auto hwm = read_peak_resident_bytes(pid)) {
                peak_hwm = std::max(peak_hwm, *hwm);
                tally_peak(tally, pid, *hwm);
            }
        }
    }

    // The sampled peak of members whose counter cannot be read as the
    // measurement's; a pid no longer among the readings has ended (one that
    // takes it later is new, and its counter all its own).
    void take_sampled_peaks(const std::vector<MemberReading>& readings) {
        if (sampled_peaks.empty()) return;
        std::vector<int> still;
        for (const MemberReading& one : readings) {
            if (!std::binary_search(sampled_peaks.begin(), sampled_peaks.end(), one.pid)) continue;
            still.push_back(one.pid);
            if (one.read && one.resident_pages && !one.shares_parent_memory) {
                sampled_peak = std::max(sampled_peak, *one.resident_pages * page_size_bytes());
            }
        }
        std::sort(still.begin(), still.end());
        sampled_peaks = std::move(still);
    }

    // PSS and USS of the tree at once, from one rollup per member; NaN (and
    // no peak) when no member's rollup could be read.
    double read_rollups(const std::vector<int>& members, double t) {
        std::int64_t pss_sum = 0;
        std::int64_t uss_sum = 0;
        bool any_pss = false;
        bool any_uss = false;
        for (int pid : members) {
            const RollupFigures one = read_rollup(pid);
            note_rollup(held, pid, one, t);
            if (one.pss_bytes) {
                pss_sum += *one.pss_bytes;
                any_pss = true;
            }
            if (one.uss_bytes) {
                uss_sum += *one.uss_bytes;
                any_uss = true;
            }
        }
        if (any_uss) peak_uss = std::max(peak_uss.value_or(0), uss_sum);
        if (!any_pss) return kNaN;
        peak_pss = std::max(peak_pss.value_or(0), pss_sum);
        return double(pss_sum);
    }

    // Called with each sample's readings before take(); skip is the reaper.
    void count(const std::vector<MemberReading>& readings, int skip) {
        tally_sample(tally, readings, skip, false);
    }

    // The last look at members that still run and will not be sampled
    // again: the costlier files are read whatever their cadence.
    void read_last(const std::vector<int>& members) {
        read_peaks(members);
        if (options.rollups && !members.empty()) read_rollups(members, last.seconds);
    }

    // A watch's held memory at one sample, after take(), so that rollups
    // the PSS cadence has just read are not read again.
    void take_held(const std::vector<MemberReading>& readings, double t) {
        const std::int64_t bytes = held_bytes(held, readings, t);
        result.timeline.held_bytes.push_back(bytes);
        held_peak = std::max(held_peak, bytes);
    }

    // The stalled share of the span since the last row that read the same
    // file, in percent; NaN where it was not read now. Capped at the whole
    // span, as the read came a moment before the row's stamp.
    static double stall_percent(const std::optional<std::int64_t>& now, StallMark& mark, double t) {
        if (!now) return kNaN;
        const double span = t - mark.t;
        const double stalled = double(*now - mark.usec) * 1e-6;
        mark = StallMark{*now, t};
        return span > 0.0 ? std::clamp(stalled / span * 100.0, 0.0, 100.0) : kNaN;
    }

    // The stalls counted before the start (a group that held a waiting child).
    void mark_stalls(const StallTotals& stalls) {
        const std::optional<std::int64_t>* some[3] = {&stalls.cpu_some_usec, &stalls.memory_some_usec,
                                                      &stalls.io_some_usec};
        for (int i = 0; i < 3; ++i) {
            if (*some[i]) stall_marks[i].usec = **some[i];
        }
    }

    void take_stalls(const StallTotals& stalls, double t) {
        Timeline& timeline = result.timeline;
        timeline.cpu_stall_percent.push_back(stall_percent(stalls.cpu_some_usec, stall_marks[0], t));
        timeline.memory_stall_percent.push_back(
            stall_percent(stalls.memory_some_usec, stall_marks[1], t));
        timeline.io_stall_percent.push_back(stall_percent(stalls.io_some_usec, stall_marks[2], t));
    }

    // One row: the members' readings begun at read_start, the counter and
    // the group's stalls read by t (the row's time).
    void take(const std::vector<int>& members, std::int64_t resident, const CpuCounter& counter,
              const StallTotals& stalls, double read_start, double t) {
        double percent = 0.0;
        if (have_previous) {
            const double du = counter.user - previous.user;
            const double ds = counter.system - previous.system;
            CpuShareReads reads;
            reads.growth = du + ds;
            reads.reaped_growth = counter.reaped - previous.reaped;
            reads.span = t - previous_read_start;
            reads.threads = counter.threads > 0 ? std::max(counter.threads, previous.threads) : 0;
            reads.cores = result.host.cores;
            const CpuShare share = cpu_share(reads, carry);
            percent = share.percent;
            carry = share.carry;
            cum_user += std::max(0.0, du);
            cum_system += std::max(0.0, ds);
            cpu.add(percent);
        }
        previous = counter;
        previous_read_start = read_start;
        have_previous = true;

        rss.add(double(resident));
        max_rss = std::max(max_rss, resident);
        max_processes = std::max<std::int64_t>(max_processes, std::int64_t(members.size()));
        if (!rss_start && !members.empty()) rss_start = resident;

        if (t >= next_hwm) {
            read_peaks(members);
            next_hwm = t + options.hwm_period;
        }
        double pss = kNaN;
        const bool grown = t >= options.interval &&
                           rollups_due_by_growth(resident, rollup_resident, rss_start.value_or(0));
        if (options.rollups && (t >= next_pss || grown) && !members.empty()) {
            pss = read_rollups(members, t);
            rollup_resident = std::max(rollup_resident, resident);
            next_pss = t + options.pss_period;
        }

        Timeline& timeline = result.timeline;
        timeline.t.push_back(t);
        timeline.cpu_percent.push_back(percent);
        timeline.rss_bytes.push_back(resident);
        timeline.pss_bytes.push_back(pss);
        timeline.processes.push_back(std::int64_t(members.size()));
        take_stalls(stalls, t);

        std::optional<double> gpu_max;
        if (gpu && gpu->available() && !result.gpus.empty()) {
            gpu->sample(members, readings);
            for (std::size_t i = 0; i < result.gpus.size(); ++i) {
                const GpuMemberReading reading = i < readings.size() ? readings[i] : GpuMemberReading{};
                GpuTotals& totals = result.gpus[i];
                if (reading.util_percent) {
                    totals.util.add(*reading.util_percent);
                    gpu_max = std::max(gpu_max.value_or(0.0), *reading.util_percent);
                }
                if (reading.memory_bytes) {
                    totals.peak_memory_bytes =
                        std::max(totals.peak_memory_bytes.value_or(0), *reading.memory_bytes);
                }
                timeline.gpu_util[i].push_back(reading.util_percent.value_or(kNaN));
                timeline.gpu_memory_bytes[i].push_back(
                    reading.memory_bytes ? double(*reading.memory_bytes) : kNaN);
            }
        }
        last = ProgressSample{t, percent, resident, std::int64_t(members.size()), gpu_max};
    }

    // Totals that do not depend on the subject's kind. cpu_span: the time
    // over which the CPU totals were counted (for a supervised subject, from
    // the child's fork to the last reap), so the mean share is CPU and wall
    // over the same span.
    void finish(double wall, double cpu_span) {
        result.wall_seconds = wall;
        result.rss_mean_bytes = rss.mean();
        result.max_processes = std::max(result.max_processes, max_processes);
        result.peak_process_rss_bytes = std::max(result.peak_process_rss_bytes, peak_hwm);
        result.peak_pss_bytes = peak_pss;
        result.peak_uss_bytes = peak_uss;
        result.rss_start_bytes = rss_start;
        result.top_processes = top_processes(tally, kTopProcesses, ticks_per_second());
        // The tree at its peak held at least its largest process at its peak;
        // where that is above every sample, the figure says so.
        result.peak_rss_bytes = std::max(max_rss, result.peak_process_rss_bytes);
        if (result.peak_process_rss_bytes > max_rss && result.peak_rss_source == "sampled") {
            result.peak_rss_source = "process";
        }
        const double cpu_seconds = result.cpu_user_seconds + result.cpu_system_seconds;
        // Sampled seconds move in whole ticks: an empty watched block can
        // count one tick within a fraction of a millisecond.
        result.cpu_percent_mean = whole_run_cpu_percent(cpu_seconds, cpu_span, result.host.cores);
        // The whole run is a span too: a run of few rows (its last stretch
        // after the last row) was at least as busy as its mean.
        result.cpu_percent_max = std::max(cpu.count > 0 ? cpu.max : 0.0, result.cpu_percent_mean);
    }
};

// Waits until `until` (monotonic seconds) or until one of fds is readable.
void wait_until(pollfd* fds, nfds_t count, double until) {
    const double left = std::max(0.0, until - monotonic_seconds());
    timespec timeout{};
    timeout.tv_sec = time_t(std::min(left, 1e6));
    timeout.tv_nsec = long((left - std::floor(left)) * 1e9);
    if (left >= 1e6) timeout.tv_nsec = 0;
    ::ppoll(fds, count, &timeout, nullptr);
}

void record_status(MeasureResult& result, int status) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

HostFacts read_host_facts() {
    const HostInventory& inventory = host_inventory();
    HostFacts host;
    host.cores = inventory.cores;
    host.cpu_type = inventory.cpu_type;
    host.architecture = inventory.cpu_architecture;
    host.total_ram_bytes = std::int64_t(inventory.total_ram_mb * 1024.0 * 1024.0);
    return host;
}

namespace {

// One chunk of the result pipe; the pipe is closed at its end or on an error.
void read_result_chunk(UniqueFd& pipe, MeasureResult& result) {
    char* tail = result.result_bytes.reserve_tail(1 << 20);
    const ssize_t n = tail == nullptr ? -1 : ::read(pipe.get(), tail, 1 << 20);
    if (n > 0) {
        result.result_bytes.commit(std::size_t(n));
        result.has_result = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.reset();
    }
}

// Whatever the child wrote before it ended; a grandchild still holding the
// pipe open cannot hold the call.
void drain_result(UniqueFd& pipe, MeasureResult& result) {
    while (pipe.valid()) {
        pollfd p{pipe.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        read_result_chunk(pipe, result);
    }
    pipe.reset();
}

// What the sampling loop needs from one kind of launch.
struct SubjectLoop {
    // Reads the members (the sample's readings, counted by the sampler) and
    // returns their resident bytes.
    std::function<std::int64_t()> members;
    std::function<CpuCounter()> counter;
    // The group's stalls so far; none outside a group.
    std::function<StallTotals()> stalls;
    const std::vector<int>* now = nullptr;
    std::function<void()> stop;
    // Readable when there is news of the subject; read_news handles it and
    // answers true once the run is over.
    int news_fd = -1;
    std::function<bool()> read_news;
    // False once the child has ended and only stopping is left.
    std::function<bool()> sampling;
    UniqueFd* result = nullptr;  // drained as it comes
};

bool readable_now(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Samples at the fixed rate, runs the time-out, progress and interruption
// checks, and drains the result until the subject's news says it is over.
void run_loop(Sampler& sampler, const MeasureOptions& options, SubjectLoop& loop) {
    MeasureResult& result = sampler.result;
    double next_sample = 0.0;
    double next_progress = options.progress_period;
    double next_check = kInterruptCheckPeriod;
    const double deadline = options.timeout > 0.0 ? options.timeout : kNaN;
    bool stop_sent = false;
    // The run's last sample, while the tree still runs: a run stopped before
    // the rollups' cadence came round still has its PSS and USS.
    const auto stop = [&] {
        if (!stop_sent) {
            if (loop.sampling()) {
                loop.members();
                sampler.read_last(*loop.now);
            }
            loop.stop();
        }
        stop_sent = true;
    };
    while (true) {
        const double t = monotonic_seconds() - sampler.start;
        const bool sampling = loop.sampling();
        if (sampling && t >= next_sample) {
            const std::int64_t resident = loop.members();
            // No member holding memory is the child's end (reaped, or a
            // zombie) before its news has come in: a reading of nothing,
            // past the run's end, so it is not kept. The first is, so that
            // every run has a row.
            if (resident > 0 || result.timeline.t.empty()) {
                // Stamped once the counter is read: reading the members can
                // take a while on a busy host, and the share is the counter's
                // growth over the longest time between two of its reads, from
                // the start of the previous row's reads (cpu_share.h).
                const CpuCounter counter = loop.counter();
                const StallTotals stalls = loop.stalls ? loop.stalls() : StallTotals{};
                sampler.take(*loop.now, resident, counter, stalls, t, monotonic_seconds() - sampler.start);
            }
            next_sample += options.interval;
            // Behind by more than a whole interval (a stopped caller, a
            // loaded host): take up the schedule again from now.
            if (next_sample < t) next_sample = t + options.interval;
        }
        if (!stop_sent && !std::isnan(deadline) && t >= deadline) {
            // The deadline is on the work's clock, which ran on while this
            // caller may not have (SIGSTOP, a loaded host): news of the
            // work's end that is already here is read first, and only work
            // that still runs is stopped.
            bool over = false;
            while (!over && readable_now(loop.news_fd)) over = loop.read_news();
            if (over) break;
            if (loop.sampling()) {
                result.timed_out = true;
                stop();
            }
        }
        if (options.progress && t >= next_progress) {
            next_progress = t + options.progress_period;
            if (!options.progress(sampler.last)) {
                result.interrupted = true;
                stop();
            }
        }
        if (options.interrupted && t >= next_check) {
            next_check = t + kInterruptCheckPeriod;
            if (!result.interrupted && options.interrupted()) {
                result.interrupted = true;
                stop();
            }
        }

        double until = sampling ? next_sample : t + 1.0;
        if (options.progress) until = std::min(until, next_progress);
        if (options.interrupted) until = std::min(until, next_check);
        // Once the work has ended no time-out is left to wait for.
        if (!stop_sent && !std::isnan(deadline) && loop.sampling()) until = std::min(until, deadline);
        const int result_fd = loop.result != nullptr && loop.result->valid() ? loop.result->get() : -1;
        pollfd fds[2] = {{loop.news_fd, POLLIN, 0}, {result_fd, POLLIN, 0}};
        wait_until(fds, 2, sampler.start + until);
        if (fds[1].revents != 0) read_result_chunk(*loop.result, result);
        if (fds[0].revents != 0 && loop.read_news()) break;
    }
}

// The package's figures count a page once: a child still in its parent's
// address space adds none of its own.
MemberTable make_subject_table() {
    MemberTable table = make_member_table();
    table.count_shared_memory_once = true;
    return table;
}

// What sampling a launched subject keeps from one sample to the next,
// whether a supervisor or the forked child itself reaps its tree. Each
// member's files are read once per sample, through descriptors kept while
// it stays a member.
struct LaunchSampling {
    MemberTable files;
    GroupFiles group_files;  // the subject's group; none outside one
    std::vector<MemberReading> readings;
    std::vector<int> now;   // the newest sample's members, the reaper left out
    std::vector<int> pids;  // the group's, read at each sample
};

// The run's clock starts at the child's fork (started_ns: CLOCK_MONOTONIC,
// the same system-wide clock in whichever process forked it), not when this
// call got round to it; then the host's facts and the GPU session.
LaunchSampling start_launched(Sampler& sampler, std::int64_t started_ns, const std::string& group) {
    const double called = monotonic_seconds();
    sampler.start = started_ns > 0 ? double(started_ns) * 1e-9 : called;
    sampler.result.start_time = epoch_seconds() - (called - sampler.start);
    sampler.result.host = read_host_facts();
    sampler.start_gpu();
    // A process's times, its reaped children's and a new group's totals
    // are all nothing at the fork: the first row has a share, counted from
    // the fork, however soon it is taken.
    sampler.baseline(CpuCounter{}, 0.0);
    return LaunchSampling{make_subject_table(), group.empty() ? GroupFiles{} : open_group_files(group),
                          {}, {}, {}};
}

// The group's CPU totals where they can be read, else the members' and the
// reaper's reaped children's.
CpuCounter launched_cpu(LaunchSampling& sampling, bool in_group, int reaper) {
    const CpuCounter tree = tree_cpu(sampling.readings, reaper);
    if (in_group) {
        bool ok = false;
        CpuCounter c = group_cpu(sampling.group_files, ok);
        // The group's totals move when the scheduler accounts a running
        // thread (at its ticks), not continuously: they too can credit a
        // short span with more than its threads could use. The members'
        // threads and reaped children bound a row as for the tree.
        c.reaped = tree.reaped;
        c.threads = tree.threads;
        if (ok) return c;
    }
    return tree;
}

// The CPU totals, the most exact there are: the group's (`group`, none
// outside one), else the reaper's rusage (whose peak, faults and switches
// are taken too), else the sums of the samples.
void take_cpu_totals(MeasureResult& result, const Sampler& sampler, const GroupTotals& group,
                     const std::optional<UsageTotals>& usage) {
    if (group.user_usec && group.system_usec) {
        result.cpu_user_seconds = double(*group.user_usec) * 1e-6;
        result.cpu_system_seconds = double(*group.system_usec) * 1e-6;
        result.cpu_source = "cgroup";
    } else if (usage) {
        result.cpu_user_seconds = double(usage->user_usec) * 1e-6;
        result.cpu_system_seconds = double(usage->system_usec) * 1e-6;
        result.cpu_source = "rusage";
    } else {
        result.cpu_user_seconds = sampler.cum_user;
        result.cpu_system_seconds = sampler.cum_system;
    }
    if (usage) take_usage(result, *usage);
}

// Where the supervisor died before its last report (killed from outside,
// the out-of-memory killer): its child died with it (PR_SET_PDEATHSIG), but
// what the child started went to init and would run on, unmeasured and
// unstopped. Nothing of the work may outlive its measurement: a group holds
// every member (the v2 group, or the v1 memory group whose membership every
// fork inherits); without one, the members of the last sample and what they
// started since are found from themselves. They are ended, and the groups
// the supervisor would have removed are removed. Returns how many ran.
std::int64_t end_left_by_supervisor(const Subject& subject, const std::vector<int>& last_seen) {
    const std::string& holding = !subject.group.empty() ? subject.group : subject.made_memory_group;
    TreeEnd end;
    end.group = subject.group;
    end.grace_seconds = 0.0;
    end.reap_ended = [] { return false; };
    end.members = [&holding, &last_seen] {
        std::set<int> found;
        if (!holding.empty()) {
            for (int pid : read_group_members(holding)) found.insert(pid);
        }
        for (int pid : last_seen) {
            if (!is_running(pid)) continue;
            const std::set<int> below = get_all_descendants(pid);
            found.insert(below.begin(), below.end());
        }
        std::vector<int> running;
        for (int pid : found) {
            if (is_running(pid)) running.push_back(pid);
        }
        return running;
    };
    const std::int64_t left = std::int64_t(end.members().size());
    if (left > 0) end_tree(end);
    for (const std::string* group : {&subject.made_group, &subject.made_memory_group}) {
        if (!group->empty()) remove_group(*group);
    }
    return left;
}

}  // namespace

MeasureResult measure_subject(Subject& subject, const MeasureOptions& options, bool want_result) {
    MeasureResult result;
    Sampler sampler(options, result);
    LaunchSampling sampling = start_launched(sampler, subject.started_ns, subject.group);
    result.exec_errno = subject.exec_errno;
    const bool in_group = !subject.group.empty();
    result.accounting = in_group ? "cgroup" : "tree";
    // The first sample is taken at once: even a run shorter than one
    // interval gets its process count and memory, and its CPU share counts
    // from the fork.

    // In a group the supervisor is read beside its members: its children's
    // times stand in if the group's totals fail.
    const auto members = [&]() -> std::int64_t {
        if (in_group) {
            read_group_pids(sampling.group_files, sampling.pids);
            sampling.pids.push_back(subject.supervisor);
            sample_members(sampling.files, sampling.pids, sampling.readings);
        } else {
            sample_tree(sampling.files, subject.supervisor, sampling.readings);
        }
        return split_members(sampling.readings, subject.supervisor, sampling.now);
    };

    bool child_ended = false;
    double end_t = -1.0;
    SupervisorReport done;
    bool have_done = false;

    SubjectLoop loop;
    loop.now = &sampling.now;
    loop.members = [&]() -> std::int64_t {
        const std::int64_t resident = members();
        sampler.count(sampling.readings, subject.supervisor);
        return resident;
    };
    loop.counter = [&] { return launched_cpu(sampling, in_group, subject.supervisor); };
    if (in_group) loop.stalls = [&] { return read_group_stalls(sampling.group_files); };
    loop.stop = [&] { request_stop(subject); };
    loop.news_fd = subject.reports.get();
    loop.read_news = [&] {
        SupervisorReport report;
        if (!read_report(subject.reports.get(), report)) return true;  // the supervisor died
        if (report.kind == ReportKind::kChildEnded) {
            child_ended = true;
            record_status(result, report.status);
            end_t = (report.at_ns > 0 ? double(report.at_ns) * 1e-9 : monotonic_seconds()) -
                    sampler.start;
        } else if (report.kind == ReportKind::kDone) {
            done = report;
            have_done = true;
            return true;
        }
        return false;
    };
    // Once the child has ended the run is over (unless the whole tree is
    // waited for); what is left is only being stopped.
    loop.sampling = [&] { return !child_ended || options.wait_tree; };
    if (want_result) loop.result = &subject.result;
    run_loop(sampler, options, loop);

    const double finished_t = (have_done && done.at_ns > 0 ? double(done.at_ns) * 1e-9 : monotonic_seconds()) -
                              sampler.start;
    const int supervisor_status = reap_supervisor(subject);
    subject.control.reset();
    if (want_result) drain_result(subject.result, result);

    result.completed = child_ended && !result.timed_out && !result.interrupted;
    result.leftover_processes = have_done ? done.leftover : 0;
    if (!have_done) {
        result.supervisor_lost_status = supervisor_status;
        result.completed = false;
        result.leftover_processes = end_left_by_supervisor(subject, sampling.now);
    }
    // A command that ran is a process, whether or not a sample found it
    // before its end.
    if (child_ended && result.exec_errno == 0) {
        sampler.max_processes = std::max<std::int64_t>(sampler.max_processes, 1);
    }
    GroupTotals group_totals;
    if (have_done && in_group && done.group_user_usec >= 0 && done.group_system_usec >= 0) {
        group_totals.user_usec = done.group_user_usec;
        group_totals.system_usec = done.group_system_usec;
    }
    take_cpu_totals(result, sampler, group_totals,
                    have_done ? std::optional<UsageTotals>(done.usage) : std::nullopt);
    if (have_done) {
        if (done.io_read_bytes >= 0) result.io_read_bytes = done.io_read_bytes;
        if (done.io_write_bytes >= 0) result.io_write_bytes = done.io_write_bytes;
    }
    // The group's charge counts page cache and kernel memory: a figure of
    // its own, never the resident size.
    if (have_done && done.group_memory_peak >= 0) result.peak_cgroup_memory_bytes = done.group_memory_peak;
    // Read by the supervisor once the last member was reaped, before it
    // removed the group: the group was made for the work, so its totals are
    // the work's alone.
    if (have_done && in_group) result.stalls = stalls_of_words(done.group_stall_usec);
    // With wait_tree the run lasts until the tree is gone; otherwise until
    // the child ended (a time-out or interruption: until everything stopped).
    const double wall = (end_t >= 0.0 && !options.wait_tree) ? end_t : finished_t;
    // The exact totals count every member until its reap, the last of which
    // comes at finished_t; sampled ones stop at the last sample.
    sampler.finish(wall, result.cpu_source == "sampled" ? wall : finished_t);
    return result;
}

MeasureResult measure_forked(ForkedSubject& subject, const MeasureOptions& options) {
    MeasureResult result;
    Sampler sampler(options, result);
    LaunchSampling sampling = start_launched(sampler, subject.started_ns, subject.group);
    // The child joins its group as its first act, and says so on the report
    // pipe; that word is read at the end, so the caller never waits for the
    // child to be scheduled. Until the child is in, the tree is read.
    bool in_group = !subject.group.empty();
    RootEnd end;
    // A child forked ahead of its call was born in its group and waits for
    // the word: what the group counted until now is not the call's.
    GroupTotals group_before;
    if (subject.usage_before) {
        const UsageTotals& before = *subject.usage_before;
        CpuCounter spent{double(before.user_usec) * 1e-6, double(before.system_usec) * 1e-6};
        if (in_group) {
            group_before = read_group_totals(subject.group);
            if (group_before.user_usec && group_before.system_usec) {
                spent = {double(*group_before.user_usec) * 1e-6,
                         double(*group_before.system_usec) * 1e-6};
            }
            sampler.mark_stalls(group_before.stalls);
        }
        sampler.baseline(spent, 0.0);
        // Its own times so far, likewise: its process counts in the
        // processes' table from here, as one that ran before measuring.
        sample_members(sampling.files, {subject.child}, sampling.readings);
        tally_sample(sampler.tally, sampling.readings, -1, true);
    }
    if (subject.say_go) {
        const char go = 'G';
        write_record(subject.control.get(), &go, 1);
    }

    // The child is a member itself: it runs the callable.
    SubjectLoop loop;
    loop.now = &sampling.now;
    loop.members = [&]() -> std::int64_t {
        if (in_group) read_group_pids(sampling.group_files, sampling.pids);
        if (in_group && !sampling.pids.empty()) {
            sample_members(sampling.files, sampling.pids, sampling.readings);
        } else {
            sample_tree(sampling.files, subject.child, sampling.readings);
        }
        sampler.count(sampling.readings, -1);
        return split_members(sampling.readings, -1, sampling.now);
    };
    loop.counter = [&] { return launched_cpu(sampling, in_group, -1); };
    if (in_group) loop.stalls = [&] { return read_group_stalls(sampling.group_files); };
    loop.stop = [&] {
        const char command = 'T';
        if (subject.control.valid()) write_record(subject.control.get(), &command, 1);
    };
    loop.news_fd = subject.end_fd;
    loop.read_news = [&] {
        end = subject.end();
        return true;
    };
    loop.sampling = [] { return true; };
    loop.result = &subject.result;
    run_loop(sampler, options, loop);
    const double finished_t = monotonic_seconds() - sampler.start;
    subject.control.reset();
    drain_result(subject.result, result);

    // The child's report was written before it ended, so it is in the pipe
    // unless the child died first; a descendant may still hold the pipe, so
    // it is not waited for.
    const auto ready = [&subject] {
        pollfd p{subject.report.get(), POLLIN, 0};
        return subject.report.valid() && ::poll(&p, 1, 0) > 0;
    };
    char joined = '0';
    if (ready()) read_record(subject.report.get(), &joined, 1);
    ChildReport report;
    bool have_report = false;
    if (ready()) have_report = read_record(subject.report.get(), &report, sizeof report);
    subject.report.reset();
    std::int64_t leftover = have_report ? report.leftover : 0;
    const int joined_bits = joined - '0';
    GroupTotals group_totals;
    if (in_group && (joined_bits & kJoinedGroup) == 0) {
        remove_group(subject.group);
        in_group = false;
    }
    std::string memory_group = subject.memory_group;
    if (!memory_group.empty() && (joined_bits & kJoinedMemoryGroup) == 0) {
        remove_group(memory_group);
        memory_group.clear();
    }
    result.accounting = in_group ? "cgroup" : "tree";
    // A child that ended without ending its tree leaves its members in its
    // groups (the v1 memory group too, whose membership every fork inherits):
    // nothing of the call may outlive it.
    const std::string& holding = in_group ? subject.group : memory_group;
    if (!holding.empty()) {
        const std::vector<int> left = read_group_members(holding);
        if (!left.empty()) {
            leftover = std::max<std::int64_t>(leftover, std::int64_t(left.size()));
            TreeEnd stray;
            stray.group = holding;
            stray.grace_seconds = 0.0;
            stray.reap_ended = [] { return false; };
            end_tree(stray);
        }
    }
    if (in_group) {
        group_totals = group_totals_since(read_group_totals(subject.group), group_before);
        remove_group(subject.group);
    }
    std::optional<std::int64_t> memory_peak_v1;
    if (!memory_group.empty()) {
        memory_peak_v1 = read_memory_peak_v1(memory_group);
        remove_group(memory_group);
    }

    if (end.valid) record_status(result, end.status);
    if (end.valid && subject.usage_before) end.usage = usage_since(end.usage, *subject.usage_before);
    result.completed = end.valid && !result.timed_out && !result.interrupted;
    // The child ran the callable, whether or not a sample found it.
    if (end.valid) sampler.max_processes = std::max<std::int64_t>(sampler.max_processes, 1);
    result.leftover_processes = leftover;
    take_cpu_totals(result, sampler, group_totals,
                    end.valid ? std::optional<UsageTotals>(end.usage) : std::nullopt);
    // The group's io.stat where the io controller is on (it is also charged
    // for writeback a flusher does after the writer has gone), else the
    // child's own account after its reaps.
    if (in_group && group_totals.io_read_bytes && group_totals.io_write_bytes) {
        result.io_read_bytes = group_totals.io_read_bytes;
        result.io_write_bytes = group_totals.io_write_bytes;
    } else {
        if (have_report && report.io_read_bytes >= 0) result.io_read_bytes = report.io_read_bytes;
        if (have_report && report.io_write_bytes >= 0) result.io_write_bytes = report.io_write_bytes;
    }
    // The group's charge counts page cache and kernel memory: its own
    // figure, never the resident peak.
    if (in_group && group_totals.memory_peak_bytes) {
        result.peak_cgroup_memory_bytes = *group_totals.memory_peak_bytes;
    } else if (memory_peak_v1) {
        result.peak_cgroup_memory_bytes = *memory_peak_v1;
    }
    if (in_group) result.stalls = group_totals.stalls;
    // The CPU counted covers the child's whole tree from its fork until it
    // was reaped, so the wall does too: until the child's own end stamp,
    // taken once its tree was reaped, where it wrote one, not when this
    // caller got round to reaping it (it may have been stopped meanwhile).
    double wall = finished_t;
    if (have_report && report.ended_ns > 0) {
        wall = std::clamp(double(report.ended_ns) * 1e-9 - sampler.start, 0.0, finished_t);
    }
    sampler.finish(wall, wall);
    return result;
}

WatchControl::WatchControl() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WatchControl::request_stop() {
    stop.store(true);
    if (wake.valid()) {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
}

MeasureResult watch_process(int pid, const MeasureOptions& options, WatchControl& control) {
    MeasureResult result;
    Sampler sampler(options, result);
    sampler.start = monotonic_seconds();
    result.start_time = epoch_seconds();
    result.host = read_host_facts();
    result.accounting = "tree";
    sampler.start_gpu();

    MemberTable files = make_subject_table();
    // The package's fork servers under the watched process are the
    // package's, not the watched work's; a call made through one is
    // measured by that call.
    files.leave_out_fork_servers = true;
    std::vector<MemberReading> readings;
    std::vector<int> now;
    std::int64_t resident = 0;
    const auto members = [&] {
        sample_tree(files, pid, readings);
        // The walk lists the root even when it is gone; a member is a
        // process whose stat can still be read.
        const auto root = std::find_if(readings.begin(), readings.end(),
                                       [pid](const MemberReading& one) { return one.pid == pid; });
        if (root != readings.end() && !root->read && ::kill(pid, 0) != 0 && errno != EPERM) {
            readings.erase(root);
        }
        resident = split_members(readings, -1, now);
    };
    members();
    tally_sample(sampler.tally, readings, -1, true);
    // A descendant's rollup read for the held memory costs this thread CPU
    // that grows with the descendant's size; it is counted apart.
    const auto counted = [&control](const auto& read) {
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &before);
        read();
        ::getrusage(RUSAGE_THREAD, &after);
        const auto ns = [](const timeval& a, const timeval& b) {
            return (std::int64_t(b.tv_sec) - a.tv_sec) * 1000000000 + (std::int64_t(b.tv_usec) - a.tv_usec) * 1000;
        };
        control.held_user_ns += ns(before.ru_utime, after.ru_utime);
        control.held_system_ns += ns(before.ru_stime, after.ru_stime);
    };
    sampler.held.root = pid;
    sampler.held.period = options.pss_period;
    if (!now.empty()) {
        sampler.rss_start = resident;
        counted([&] { sampler.held_start = held_bytes(sampler.held, readings, 0.0); });
    }
    // The kernel's peak counters are for a process's whole life. Only the
    // caller's own may be cleared (then it holds the peak of what runs while
    // we watch): another program's counter is its own figure, so the peak of
    // every process that ran before the watch is read from the samples. A
    // process started since has a counter all of whose life was watched.
    bool reset_root = false;
    if (options.reset_root_peak && pid == ::getpid()) {
        FileDescriptor clear(::open(PathBuilder(kProcRoot).append("/").append_number(pid).append("/clear_refs").c_str(),
                                    O_WRONLY | O_CLOEXEC));
        reset_root = clear.get() >= 0 && ::write(clear.get(), "5", 1) == 1;
    }
    for (int member : now) {
        if (!(reset_root && member == pid)) sampler.sampled_peaks.push_back(member);
    }
    std::sort(sampler.sampled_peaks.begin(), sampler.sampled_peaks.end());
    result.peak_process_rss_exact = sampler.sampled_peaks.empty();
    sampler.take_sampled_peaks(readings);
    sampler.baseline(tree_cpu(readings, -1), 0.0);
    if (control.on_started) control.on_started();
    double next_sample = options.interval;
    double next_progress = options.progress_period;
    bool gone = false;
    while (!control.stop.load()) {
        const double t = monotonic_seconds() - sampler.start;
        if (t >= next_sample) {
            members();
            if (now.empty()) {
                gone = true;
                break;
            }
            sampler.count(readings, -1);
            sampler.take_sampled_peaks(readings);
            const CpuCounter counter = tree_cpu(readings, -1);
            sampler.take(now, resident, counter, StallTotals{}, t, monotonic_seconds() - sampler.start);
            counted([&] { sampler.take_held(readings, t); });
            next_sample += options.interval;
            if (next_sample < t) next_sample = t + options.interval;
        }
        if (options.progress && t >= next_progress) {
            next_progress = t + options.progress_period;
            options.progress(sampler.last);
        }
        double until = next_sample;
        if (options.progress) until = std::min(until, next_progress);
        pollfd fd{control.wake.get(), POLLIN, 0};
        wait_until(&fd, 1, sampler.start + until);
    }
    const double t = monotonic_seconds() - sampler.start;
    double end = t;
    if (!gone) {
        // The block's last stretch counts too.
        members();
        if (!now.empty()) {
            sampler.count(readings, -1);
            sampler.take_sampled_peaks(readings);
            // The last look: the costlier files too, whatever their cadence.
            sampler.next_hwm = 0.0;
            sampler.next_pss = 0.0;
            const CpuCounter counter = tree_cpu(readings, -1);
            end = monotonic_seconds() - sampler.start;
            sampler.take(now, resident, counter, StallTotals{}, t, end);
            counted([&] { sampler.take_held(readings, t); });
        }
    }
    if (sampler.held_start) {
        // The root's own peak is the kernel's where its VmHWM was reset at
        // the start, and the tree held at least that much at that moment.
        std::int64_t peak = std::max(sampler.held_peak, *sampler.held_start);
        if (reset_root) {
            if (const auto hwm = read_peak_resident_bytes(pid)) peak = std::max(peak, *hwm);
        }
        result.added_rss_bytes = peak - *sampler.held_start;
    }
    result.completed = true;
    result.cpu_user_seconds = sampler.cum_user;
    result.cpu_system_seconds = sampler.cum_system;
    result.cpu_source = "sampled";
    result.peak_process_rss_bytes = std::max(result.peak_process_rss_bytes, sampler.sampled_peak);
    sampler.finish(end, end);
    return result;
}

}  // namespace taskgauge

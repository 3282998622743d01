"""The native measuring engine under the taskgauge package.

Private: the package's own API (taskgauge.run, run_command, watch) is what
users call. Every call releases the interpreter lock while it waits; a
KeyboardInterrupt (or any signal handler that raises) stops the subject's
whole tree, reaps it and is re-raised.
"""
from array import array
from typing import Callable, Literal, TypedDict


class HostInfo(TypedDict):
    cores: int
    cpu_type: str
    architecture: str
    total_ram_bytes: int


class GpuResult(TypedDict):
    index: int
    name: str
    total_memory_bytes: int
    util_mean: float | None        # percent, mean over samples with a reading
    util_max: float | None
    peak_memory_bytes: int | None  # members' GPU memory; None when unknown
    samples: int                   # samples that had a utilisation reading


class TimelineColumns(TypedDict):
    t: array                       # 'd', seconds since the start
    cpu_percent: array             # 'd', 100 = one busy core
    rss_bytes: array               # 'q', sum of the members' resident sizes
    pss_bytes: array               # 'd', proportional set size; NaN where not read
    processes: array               # 'q', members at the sample
    held_bytes: array              # 'q', Watcher only (else empty): the root's
                                   # resident size plus each descendant's USS
    cpu_stall_percent: array       # 'd', share of the row's span some member waited for a
    memory_stall_percent: array    # CPU, for memory, for I/O (the group's pressure
    io_stall_percent: array        # files); NaN outside a group of the work's own
    gpu_util: list[array]          # per GPU, 'd', NaN where no reading
    gpu_memory_bytes: list[array]  # per GPU, 'd', NaN where unknown


class TopProcess(TypedDict):
    name: str                  # the command name (comm) of /proc/PID/stat
    processes: int             # members of that name seen
    cpu_seconds: float         # their utime+stime growth while seen (sampled)
    peak_rss_bytes: int        # the largest resident size of one of them


class Result(TypedDict):
    accounting: Literal["cgroup", "tree"]
    completed: bool            # the subject ended by itself
    exit_code: int | None      # None when a signal ended it, or for watch()
    signal: int | None         # the signal that ended it
    timed_out: bool
    interrupted: bool
    start_time: float          # seconds since the epoch
    wall_seconds: float
    cpu_user_seconds: float
    cpu_system_seconds: float
    cpu_source: Literal["cgroup", "rusage", "sampled"]
    cpu_percent_mean: float
    cpu_percent_max: float
    peak_rss_bytes: int        # whole tree at once
    peak_rss_source: Literal["cgroup", "process", "sampled"]
    peak_process_rss_bytes: int  # largest single process (VmHWM, ru_maxrss)
    peak_process_rss_exact: bool  # False: some process's peak is its highest sample
    peak_pss_bytes: int | None
    peak_uss_bytes: int | None   # private pages of the members (smaps_rollup), read with PSS
    rss_mean_bytes: float
    rss_start_bytes: int | None  # the members' resident size when measuring began
    added_rss_bytes: int | None  # Watcher only: peak held memory less the start's
                                 # (the root's RSS plus each descendant's USS)
    max_processes: int
    leftover_processes: int    # members still running when the child ended, then stopped
    # GNU time's other totals, from the reaper's RUSAGE_CHILDREN and its
    # /proc/self/io after reaping the tree; None where unknown (watch()).
    page_faults_minor: int | None
    page_faults_major: int | None
    context_switches_voluntary: int | None
    context_switches_involuntary: int | None
    io_read_bytes: int | None      # bytes fetched from storage
    io_write_bytes: int | None     # bytes sent to storage
    peak_cgroup_memory_bytes: int | None  # the group's memory-charge peak (page cache counted)
    # The group's pressure files at the end (some: a member stalled; full:
    # every member at once); None outside a group or without pressure accounting.
    cpu_stall_seconds: float | None
    cpu_full_stall_seconds: float | None
    memory_stall_seconds: float | None
    memory_full_stall_seconds: float | None
    io_stall_seconds: float | None
    io_full_stall_seconds: float | None
    # measure_exec: the supervisor's wait status where it died before its last
    # report (the work it left was ended); None otherwise.
    supervisor_lost_status: int | None
    start_method: str | None       # "exec" (measure_exec), "fork" (measure_fork),
                                   # "forkserver" (measure_served), None (Watcher)
    top_processes: list[TopProcess] | None  # by command name, most CPU first, at most 20
    result_bytes: bytes | None  # what the fork or spawn child handed back
    launch_seconds: float | None  # not the engine's: taskgauge.run adds it (from the call
                                  # to the function's first line)
    host: HostInfo
    gpus: list[GpuResult]
    gpu_error: str
    timeline: TimelineColumns


Progress = Callable[[float, float, int, int, float | None], None]
"""(seconds, cpu_percent, rss_bytes, processes, gpu_util_max or None)."""


def measure_fork(
    target: Callable[[], tuple[bytes, int]],
    *,
    interval: float = 0.1,
    timeout: float | None = None,
    wait_tree: bool = False,
    gpu: bool = True,
    grace: float = 0.1,
    progress: Progress | None = None,
    progress_interval: float = 0.25,
    cgroup_parent: str | None = None,
    memory_group_parent: str | None = None,
) -> Result:
    """Runs target() in a forked child, the subreaper of its own tree; its
    bytes come back as result_bytes and the int is the child's exit status."""


def fork_call(
    target: Callable[[], tuple[bytes, int]],
    *,
    control_fd: int,
    result_fd: int,
    report_fd: int,
    caller_pidfd: int,
    group: str,
    memory_group: str,
    wait_tree: bool = False,
    grace: float = 0.1,
) -> int:
    """In the fork server: forks target's child with the caller's pipe ends
    (closed here) and returns its pid."""


def fork_ahead(
    target: Callable[[int, int, int, bool, bool], tuple[bytes, int]],
    *,
    handed_on: int,
    caller_pidfd: int,
    close_in_child: list[int],
    group: str,
    memory_group: str,
) -> int:
    """In the fork server: forks a child that waits on handed_on (closed
    here) for its call, then runs target(call_fd, stdout_fd, stderr_fd,
    rebind_stdout, rebind_stderr); returns its pid."""


def hand_call(sock: int, fds: list[int], *, wait_tree: bool, grace: float,
              rebind_stdout: bool, rebind_stderr: bool) -> list[int] | None:
    """In the fork server: hands a call to the child forked ahead of it;
    what that child spent before it (user and system microseconds, maxrss
    KiB, minor and major faults, voluntary and involuntary switches), or
    None where it has gone."""


def wait_call(pid: int, fd: int) -> None:
    """In the fork server: waits for the child and writes its end record to fd."""


def measure_served(
    pid: int,
    group: str,
    memory_group: str,
    *,
    started_ns: int,
    end_fd: int,
    control_fd: int,
    result_fd: int,
    report_fd: int,
    interval: float = 0.1,
    timeout: float | None = None,
    gpu: bool = True,
    progress: Progress | None = None,
    progress_interval: float = 0.25,
    usage_before: list[int] | None = None,
) -> Result:
    """Measures a child the fork server forked until its end record arrives
    on end_fd; takes over the three pipe ends and the group, and gives the
    child its word to start. usage_before: what a child forked ahead of its
    call spent before it (hand_call), which is not the call's."""


def make_group(cgroup_parent: str | None = None,
               memory_group_parent: str | None = None) -> tuple[str, str]:
    """The groups for a fork server's child: a cgroup v2 group and, where the
    memory charge cannot come from it, a v1 memory group; '' where none."""


def remove_group(group: str) -> bool:
    """Removes a group make_group made once it is empty."""


def measure_exec(
    argv: list[str] | list[bytes],  # bytes: exactly what exec gets
    *,
    payload_fd: int = -1,
    interval: float = 0.1,
    timeout: float | None = None,
    wait_tree: bool = False,
    gpu: bool = True,
    grace: float = 0.1,
    progress: Progress | None = None,
    progress_interval: float = 0.25,
    cgroup_parent: str | None = None,
    memory_group_parent: str | None = None,
    stdout_fd: int = -1,
    stderr_fd: int = -1,
) -> Result:
    """Executes argv (searched on PATH). With payload_fd (a memory file the
    caller keeps), the program finds it on descriptor 3 and a pipe on
    descriptor 4 whose bytes come back as result_bytes. stdout_fd and
    stderr_fd become the command's 1 and 2 (-1: this process's own)."""


class DescendantTotals(TypedDict):
    leftover_processes: int        # members still running when the work was done (wait_tree False)
    cpu_user_seconds: float        # RUSAGE_CHILDREN: every reaped descendant
    cpu_system_seconds: float
    peak_process_rss_bytes: int    # largest reaped descendant's peak (ru_maxrss)
    page_faults_minor: int
    page_faults_major: int
    context_switches_voluntary: int
    context_switches_involuntary: int
    io_read_bytes: int | None      # /proc/self/io: this process's own plus every reaped descendant's
    io_write_bytes: int | None


def become_subreaper() -> bool:
    """Makes this process a child subreaper (orphans of its tree come to it);
    False when the kernel refuses."""


def finish_descendants(wait_tree: bool, grace: float = 0.1) -> DescendantTotals:
    """For a subreaper whose own work is done. wait_tree: waits until every
    descendant has ended by itself; otherwise counts the members still
    running and ends them (SIGTERM, grace seconds, SIGKILL rounds). Every
    descendant is reaped before the totals are read."""


# An argument of a fork server's command line; a watch leaves such processes out.
fork_server_mark: str


class Watcher:
    """Measures an existing process and its descendants from a native thread,
    from construction until stop()."""

    def __init__(self, pid: int, interval: float = 0.1, gpu: bool = True,
                 rollups: bool = True, reset_peak: bool = False) -> None:
        """reset_peak: pid is the caller's own process, whose peak counter
        (VmHWM) is reset at the start; no other process's ever is."""
    def stop(self) -> Result: ...
    def held_read_seconds(self) -> tuple[float, float]:
        """CPU seconds (user, system) the sampling thread has spent so far
        reading descendants' rollups for the held memory."""


class HeldMemory:
    """The memory pid's tree holds, with the pages descendants share with
    their parents counted once; descendants' rollups kept between reads."""

    def __init__(self, pid: int, period: float = 0.5) -> None: ...
    def read(self) -> int:
        """The root's resident bytes plus each descendant's unique set size, now."""
    def resident(self) -> int:
        """The tree's resident bytes now, summed as a Watcher's samples sum them."""

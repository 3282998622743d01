"""How long the measured work was held up: the kernel's stall accounting of
its own control group (waiting for a CPU, for memory, for I/O), read from
real work on this host."""
import math
import os
import shlex
import sys
from pathlib import Path

import pytest

import taskgauge


# Busy loops that end by themselves after a wall time, so a loaded host
# stretches nothing. At the host's usual priority: loops at the highest
# would hold both cores from every other process for their whole time,
# other tests run beside this one among them.
def busy_loops(count: int, seconds: float, one_cpu: bool = False) -> list[str]:
    loop = f"timeout {seconds} sh -c 'while :; do :; done'"
    command = ["sh", "-c", " & ".join([loop] * count) + " & wait"]
    return crowding_one_cpu(command) if one_cpu else command


def crowding_one_cpu(command: list[str]) -> list[str]:
    """The command held to one CPU of those this process may use, so that
    loops of its own outnumber the CPUs they may run on, however many cores
    the host has."""
    return ["taskset", "-c", str(min(os.sched_getaffinity(0))), *command]


def cpu_stall_share(m) -> float:
    assert m.accounting == "cgroup"
    return 100.0 * m.cpu_stall_seconds / m.wall_seconds


@pytest.mark.skipif(os.cpu_count() != 2, reason="three loops outnumber two cores only")
def test_three_loops_on_two_cores_wait_for_a_cpu_far_more_than_one():
    crowded = taskgauge.run_command(busy_loops(3, 0.6), interval=0.05)
    lone = taskgauge.run_command(busy_loops(1, 0.6), interval=0.05)
    # Three loops on two cores: one of them is always waiting, whatever else
    # the host runs.
    assert cpu_stall_share(crowded) >= 20.0
    # Every loop waiting at once cannot take longer than one waiting.
    assert crowded.cpu_full_stall_seconds is not None
    assert crowded.cpu_full_stall_seconds <= crowded.cpu_stall_seconds
    assert "waited for a CPU" in crowded.summary()
    # A lone loop waits only while the host's other work holds the cores:
    # never longer than it was off a CPU, less what its shell and timeout
    # waited for while it ran (a wake-up each, at its start and end).
    assert lone.cpu_stall_seconds <= lone.wall_seconds - lone.cpu_seconds + 0.1
    # How much less it waited than the three depends on what else the host
    # runs: told apart where the host gave it half a core or more (the CI
    # host's two loops of its own leave it two thirds of one).
    if lone.cpu_seconds < 0.5 * lone.wall_seconds:
        pytest.skip(f"the host gave a lone loop {lone.cpu_seconds:.3f} s of CPU in "
                    f"{lone.wall_seconds:.3f} s: too busy to tell the two apart")
    assert cpu_stall_share(lone) <= cpu_stall_share(crowded) - 10.0


def test_the_timeline_shows_when_the_work_waited_for_a_cpu():
    m = taskgauge.run_command(busy_loops(3, 0.6, one_cpu=True), interval=0.05)
    column = m.timeline.cpu_stall_percent
    assert len(column) == len(m.timeline)
    # A row read after the group was gone (the work's very end) has no share.
    shares = [v for v in column if not math.isnan(v)]
    assert shares and all(0.0 <= v <= 100.0 for v in shares)
    assert max(shares) >= 20.0
    assert any(not math.isnan(v) for v in m.timeline.io_stall_percent)
    # The same columns go to CSV and back through to_dict.
    again = taskgauge.Measurement.from_dict(m.to_dict())
    assert again.timeline == m.timeline and again.cpu_stall_seconds == m.cpu_stall_seconds


def test_a_writer_that_syncs_each_block_waits_for_io(tmp_path):
    target = tmp_path / "synced"
    code = ("import os, sys\n"
            "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)\n"
            "for i in range(200):\n"
            "    os.pwrite(fd, os.urandom(4096), i * 4096)\n"
            "    os.fsync(fd)\n"
            "os.close(fd)\n")
    m = taskgauge.run_command([sys.executable, "-c", code, str(target)], interval=0.05)
    assert m.ok and target.stat().st_size == 200 * 4096
    assert m.io_stall_seconds is not None and m.io_stall_seconds > 0.0


def test_reading_a_file_larger_than_a_memory_limit_stalls_on_memory(tmp_path):
    v1 = Path("/sys/fs/cgroup/memory")
    own = Path("/proc/self/cgroup").read_text()
    line = next((l for l in own.splitlines() if l.split(":")[1].split(",").count("memory")), None)
    if line is None or not (v1 / "memory.limit_in_bytes").exists():
        pytest.skip("no v1 memory hierarchy here")
    parent = v1 / line.split(":", 2)[2].lstrip("/")
    group = parent / f"stall-test-{os.getpid()}"
    try:
        group.mkdir()
        (group / "memory.limit_in_bytes").write_text(str(64 << 20))
    except OSError as error:
        pytest.skip(f"cannot make a limited v1 memory group: {error}")
    big = tmp_path / "big"
    try:
        with big.open("wb") as out:
            for _ in range(160):
                out.write(os.urandom(1 << 20))
            # Written back, then dropped from the page cache: the reader
            # reads it from storage, and its page cache is reclaimed under
            # the limit.
            out.flush()
            os.fsync(out.fileno())
            os.posix_fadvise(out.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        # The reader joins the limited group first; sh and cat are small
        # enough for the limit under any build (an interpreter under the
        # sanitizer is not).
        script = (f"echo $$ > {shlex.quote(str(group / 'cgroup.procs'))} && "
                  f"exec cat {shlex.quote(str(big))} > /dev/null")
        m = taskgauge.run_command(["sh", "-c", script], interval=0.05)
        assert m.ok
        assert m.memory_stall_seconds is not None and m.memory_stall_seconds > 0.0
    finally:
        for pid in (group / "cgroup.procs").read_text().split():
            (parent / "cgroup.procs").write_text(pid)
        group.rmdir()


def test_no_group_of_its_own_gives_no_stall_figures():
    # A watch follows the process tree: there is no group whose stalls are the work's.
    with taskgauge.watch(interval=0.02) as m:
        sum(range(100_000))
    for name in ("cpu_stall_seconds", "cpu_full_stall_seconds", "memory_stall_seconds",
                 "io_stall_seconds"):
        assert getattr(m, name) is None, name
    assert all(math.isnan(v) for v in m.timeline.cpu_stall_percent)
    assert "stalls" not in m.summary()

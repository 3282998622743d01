"""The sampler's own figures as the package sees them (taskgauge._engine):
proportional and unique set sizes, the tree's size at the start, and the
members grouped by command name."""
import math
import os
import sys
import time

import pytest

from taskgauge import _engine
from taskgauge.launch import _forkserver
from process_counts import fork_servers_of, rss_kb

MiB = 1024 * 1024


def holding_python(mib: int, seconds: float) -> list[str]:
    # Bytes built by repetition are written, so every page is resident and private.
    return [sys.executable, "-c", f"import time\nb = b'\\x01' * ({mib} << 20)\ntime.sleep({seconds})"]


@pytest.mark.memory_figures
@pytest.mark.parametrize("interval, timeout", [
    # Over before the rollups' cadence (0.5 s) comes round again.
    (0.2, None),
    # Stopped by its time-out before a second sample: the last look at it
    # while it still runs is the only read.
    (1.0, 0.5),
])
def test_a_short_command_has_its_own_pss_and_uss(interval, timeout, tmp_path):
    if timeout is None:
        # Holds its block until a sample has been taken after the block was
        # written, rather than for a wall time that a loaded host may give
        # no sample in (seen: the last read came while the block was being
        # written, and the run ended before the next sample).
        filled, release = tmp_path / "filled", tmp_path / "release"
        command = [sys.executable, "-c",
                   "import os, sys, time\nb = b'\\x01' * (64 << 20)\nopen(sys.argv[1], 'w').close()\n"
                   "end = time.monotonic() + 60\n"
                   "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.01)",
                   str(filled), str(release)]
        seen_filled_at = []

        def progress(seconds, *_):
            if seen_filled_at and seconds > seen_filled_at[0]:
                release.touch()
            elif not seen_filled_at and filled.exists():
                seen_filled_at.append(seconds)

        r = _engine.measure_exec(command, interval=interval, progress=progress, progress_interval=0.02)
        assert release.exists()
        # A read is due at each step of growth (an eighth of it, here 8 MiB),
        # so the last one may fall that much short of the block's end.
        least = 56 * MiB
    else:
        r = _engine.measure_exec(holding_python(64, 10), interval=interval, timeout=timeout)
        least = 64 * MiB
    assert r["timed_out"] == (timeout is not None)
    # The command's own 64 MiB, not the process before its exec.
    assert r["peak_pss_bytes"] is not None and r["peak_pss_bytes"] >= least
    assert r["peak_uss_bytes"] is not None and least <= r["peak_uss_bytes"] <= r["peak_pss_bytes"]
    # The start is not read: there the command may not have exec'd yet.
    assert math.isnan(r["timeline"]["pss_bytes"][0])


def test_figures_never_read_are_none_not_zero():
    r = _engine.measure_exec(["sleep", "0.1"], interval=0.5)
    assert r["peak_pss_bytes"] is None and r["peak_uss_bytes"] is None
    assert r["rss_start_bytes"] is not None and r["rss_start_bytes"] > 0


@pytest.mark.memory_figures
@pytest.mark.parametrize("seconds, least_uss_mib", [
    # Past the rollups' second read, half a second after the first.
    (1.0, 100),
    # Over before the rollups' cadence comes round again: what reads the
    # block is its growth, though that is far less than an eighth of the
    # copy of the caller the child started as (before, a read came only
    # after the call: 54 MiB). A read is due at each step of growth (here
    # 1/64 of the tree's size, 17 MiB), so the last one can fall that much
    # short of the end of the block.
    (0.3, 100 - 18),
])
def test_a_forked_functions_uss_is_what_it_added_to_a_large_caller(seconds, least_uss_mib):
    held = b"\x01" * (1024 * MiB)  # the caller's 1 GiB, resident
    own = rss_kb() * 1024

    def add():
        block = b"\x02" * (100 * MiB)
        time.sleep(seconds)
        return bytes(len(block) // MiB), 0

    r = _engine.measure_fork(add, interval=0.1)
    assert len(r["result_bytes"]) == 100 and len(held) == 1024 * MiB
    # Pages it shares with the caller are not its own; what it wrote is.
    assert least_uss_mib * MiB <= r["peak_uss_bytes"] <= 130 * MiB
    # It started as a copy of the caller, so the peak above its start is about
    # what it added (seen: 95 MiB; the copy's resident size at the start also
    # held a few MiB that the child then let go).
    assert r["rss_start_bytes"] >= own - 64 * MiB
    assert 85 * MiB <= r["peak_rss_bytes"] - r["rss_start_bytes"] <= 140 * MiB


@pytest.mark.memory_figures
def test_a_watch_starts_from_the_processes_size_when_watching_began():
    # An idle fork server of this process is the package's, not the work's:
    # the watch leaves it out (it holds tens of MiB of its own).
    _forkserver.start_server()
    assert fork_servers_of(os.getpid())
    resident = rss_kb() * 1024
    watcher = _engine.Watcher(os.getpid(), 0.05)
    block = b"\x01" * (80 * MiB)
    time.sleep(0.15)
    r = watcher.stop()
    del block
    assert abs(r["rss_start_bytes"] - resident) < 16 * MiB
    assert r["peak_rss_bytes"] - r["rss_start_bytes"] >= 80 * MiB
    # Read at the end at the latest, however short the watch.
    assert r["peak_pss_bytes"] is not None and r["peak_uss_bytes"] is not None


def test_a_watch_without_rollups_never_reads_them():
    r = _engine.Watcher(os.getpid(), 0.02, False, rollups=False)
    time.sleep(0.1)
    r = r.stop()
    assert r["peak_pss_bytes"] is None and r["peak_uss_bytes"] is None
    assert len(r["timeline"]["t"]) >= 2 and all(v != v for v in r["timeline"]["pss_bytes"])


@pytest.mark.children_without_leak_check
def test_top_processes_group_the_tree_by_command_name():
    python = os.path.basename(sys.executable)[:15]  # the kernel keeps 15 bytes of a name
    spin = f"import time\nt = time.thread_time()\nwhile time.thread_time() - t < 0.4: pass"
    script = f'"$0" -c "$1" & "$0" -c "$1"; wait'
    r = _engine.measure_exec(["sh", "-c", script, sys.executable, spin], interval=0.05)
    assert r["exit_code"] == 0
    top = {entry["name"]: entry for entry in r["top_processes"]}
    cpus = [entry["cpu_seconds"] for entry in r["top_processes"]]
    assert cpus == sorted(cpus, reverse=True)
    assert top[python]["processes"] == 2  # the supervisor is not a member
    assert top["sh"]["processes"] == 1
    # Each spins 0.4 s; sampling loses at most an interval of each one's end.
    cpu = r["cpu_user_seconds"] + r["cpu_system_seconds"]
    assert 0.6 <= top[python]["cpu_seconds"] <= cpu + 0.05
    assert r["top_processes"][0]["name"] == python
    assert all(e["peak_rss_bytes"] > 0 for e in r["top_processes"])

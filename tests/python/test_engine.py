"""The engine as the package sees it (taskgauge._engine): the subjects, who
belongs to a measurement (a cgroup v2 group where the host allows, the
process tree otherwise), exact totals, and that nothing of a measurement
escapes or outlives its caller."""
import math
import os
import pickle
import resource
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from taskgauge import _engine
from taskgauge.launch import _forkserver, api
from conftest import run_python, UNDER_SANITIZER
from test_launch import V1_MEMORY_GROUP
from process_counts import (children_of, fork_servers_of, is_running, open_fds, processes_with,
                            rss_kb, threads, tree_listing)


def _own_group() -> Path | None:
    """The caller's cgroup v2 group, where new groups go beside it."""
    try:
        mountinfo = Path("/proc/self/mountinfo").read_text().splitlines()
        groups = Path("/proc/self/cgroup").read_text().splitlines()
        mount = next(line.split(" - ")[0].split()[4] for line in mountinfo if " - cgroup2 " in line)
        path = next(line[3:].strip() for line in groups if line.startswith("0::"))
    except (StopIteration, OSError):
        return None
    return Path(mount + (path if path != "/" else ""))


def _can_make_groups() -> bool:
    """Whether this host lets the caller make a cgroup v2 group beside itself."""
    own = _own_group()
    if own is None:
        return False
    probe = own / f"taskgauge-probe-{os.getpid()}"
    try:
        probe.mkdir()
        probe.rmdir()
        return True
    except OSError:
        return False


CAN_MAKE_GROUPS = _can_make_groups()


def groups_made_by(pid: int) -> list[Path]:
    """The v2 groups and v1 memory groups that process pid made and left."""
    folders = [f for f in (_own_group(), V1_MEMORY_GROUP) if f is not None]
    return [g for f in folders for g in f.glob(f"taskgauge-{pid}-*")]


@pytest.fixture(params=["cgroup", "tree"])
def tier(request, tmp_path):
    """cgroup_parent for each tier: the default where groups can be made, and
    a folder that is no cgroup, which must fall back to the tree."""
    if request.param == "cgroup" and not CAN_MAKE_GROUPS:
        pytest.skip("this host does not let us make a cgroup v2 group")
    return request.param, (None if request.param == "cgroup" else str(tmp_path))


def wait_until_none_with(marker: str, seconds: float = 5.0) -> list[int]:
    deadline = time.monotonic() + seconds
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    return processes_with(marker)


def busy_python(marker: str, seconds: float) -> list[str]:
    return [sys.executable, "-c",
            f"import time\nt=time.monotonic()\nwhile time.monotonic()-t<{seconds}: pass", marker]


def test_short_lived_children_are_counted_in_full(tier):
    """Children far shorter than the interval: the totals match what the
    child's own rusage says it and its reaped children used."""
    name, parent = tier

    def work():
        for _ in range(6):
            subprocess.run([sys.executable, "-c", "sum(range(3 * 10**6))"], check=True)
        own = resource.getrusage(resource.RUSAGE_SELF)
        kids = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime
        return pickle.dumps(used), 0

    r = _engine.measure_fork(work, interval=0.5, cgroup_parent=parent)
    truth = pickle.loads(r["result_bytes"])
    measured = r["cpu_user_seconds"] + r["cpu_system_seconds"]
    assert r["accounting"] == name
    assert r["cpu_source"] == ("cgroup" if name == "cgroup" else "rusage")
    # The engine also sees the few instructions after the child's own count.
    assert truth * 0.98 <= measured <= truth * 1.10 + 0.02, (measured, truth)


def measure_function(start: str, fn, **options) -> dict:
    """The engine's result for fn (which returns (outcome bytes, status) when
    forked from here) run as start says: forked from this process, or by a
    fork server."""
    if start == "fork":
        return _engine.measure_fork(fn, **options)
    options.setdefault("timeout", None)
    call = api._pickled_call(fn, (), {}, "forkserver")
    return _forkserver.measure(call, wait_tree=options.pop("wait_tree", False),
                               gpu=options.pop("gpu", True), **options)


@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_an_orphan_is_measured_and_stopped_with_the_tree(tier, start, tmp_path):
    """A background job whose parent has ended (a double fork) stays in the
    measurement, is counted, and does not outlive it."""
    name, parent = tier
    marker = f"orphan-marker-{os.getpid()}-{name}-{start}"
    spent = tmp_path / "orphan-spent"
    # Spins for 30 s of wall time, and says when it has had 0.3 s of CPU.
    spin = ("import sys, time\nt = time.monotonic()\nsaid = False\n"
            "while time.monotonic() - t < 30:\n"
            "    if not said and time.process_time() >= 0.3: said = bool(open(sys.argv[1], 'w'))\n")

    def work():
        # The shell backgrounds the job and ends: the job is orphaned.
        subprocess.run(["sh", "-c", 'exec "$@" &', "sh", sys.executable, "-c", spin, str(spent), marker],
                       check=True)
        # Awaits the orphan's CPU seconds, however small a share of a core a
        # loaded host gives it (the deadline is a hang guard).
        deadline = time.monotonic() + 60
        while not spent.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        return b"", 0

    r = measure_function(start, work, interval=0.05, cgroup_parent=parent)
    assert r["accounting"] == name and r["start_method"] == start
    assert r["max_processes"] >= 2
    assert r["leftover_processes"] >= 1
    assert spent.exists()
    # The orphan had 0.3 s of CPU by the kernel's count before the work
    # returned (less a tick's rounding where per-process ticks are summed).
    assert r["cpu_user_seconds"] + r["cpu_system_seconds"] >= 0.28
    # The timeline's shares over their spans add up to the CPU seconds they
    # saw; the first interval, before the first sample, may be left out.
    timeline = r["timeline"]
    sampled = sum(p / 100 * (b - a) for p, a, b in
                  zip(timeline["cpu_percent"][1:], timeline["t"], timeline["t"][1:]))
    assert sampled >= 0.2, (sampled, list(timeline["cpu_percent"]))
    assert wait_until_none_with(marker) == []


@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_a_child_that_dies_without_ending_its_tree_leaves_nothing_in_a_group(start):
    """The child ends its tree itself when its callable returns; one that
    ends abruptly cannot, and in a group the caller does it instead. (In the
    tree tier the survivors are out of reach: a limit the documentation states.)"""
    if not CAN_MAKE_GROUPS:
        pytest.skip("this host does not let us make a cgroup v2 group")
    marker = f"abrupt-{os.getpid()}-{start}"

    def work():
        subprocess.Popen(["sh", "-c", f"trap '' TERM; sleep 300; : {marker}"])
        time.sleep(0.2)
        os._exit(4)

    r = measure_function(start, work, interval=0.05)
    assert r["exit_code"] == 4 and r["leftover_processes"] >= 1
    assert wait_until_none_with(marker) == []


def test_time_out_stops_a_tree_that_ignores_sigterm_and_keeps_spawning(tier):
    name, parent = tier
    marker = f"spawner-{os.getpid()}-{name}"
    script = f'trap "" TERM; while :; do sh -c "sleep 300; : {marker}" & sleep 0.02; done'
    start = time.monotonic()
    r = _engine.measure_exec(["sh", "-c", script], interval=0.05, timeout=0.5, cgroup_parent=parent)
    assert time.monotonic() - start < 5
    assert r["timed_out"] and not r["completed"]
    assert r["signal"] == signal.SIGKILL and r["exit_code"] is None
    # Three rounds of the loop (about 25 in 0.5 s; each costs the shell a
    # fork, so a small share of a core still runs several).
    assert r["max_processes"] > 5
    # A hang guard, polled: killed processes end when they next get a core.
    assert wait_until_none_with(marker, 20.0) == []


@pytest.mark.parametrize("wait_tree", [False, True])
def test_wait_for_the_child_or_the_whole_tree(wait_tree):
    r = _engine.measure_exec(["sh", "-c", "(sleep 0.6; exit 0) & exit 3"], interval=0.05,
                             wait_tree=wait_tree)
    assert r["exit_code"] == 3 and r["completed"]
    if wait_tree:
        assert r["wall_seconds"] >= 0.55
        assert r["leftover_processes"] == 0
    else:
        assert r["wall_seconds"] < 0.5
        # The background subshell, and its sleep once it has forked it.
        assert r["leftover_processes"] >= 1


@pytest.mark.parametrize("wait_tree", [False, True])
def test_a_subreaper_child_finishes_its_own_descendants(wait_tree, tmp_path):
    """What a forked child that is its own subreaper runs once its work is
    done: an orphan (a double fork) is ended and counted, or waited for, and
    either way reaped, so the child's own accounts cover it."""
    marker = f"finish-{os.getpid()}-{wait_tree}"
    out = tmp_path / "data"

    def work():
        assert _engine.become_subreaper()
        if wait_tree:
            job = f'dd if=/dev/zero of={out} bs=1M count=8 conv=fsync 2>/dev/null; : {marker}'
        else:
            job = f'sleep 30; : {marker}'
        subprocess.run(["sh", "-c", f'sh -c "{job}" &'], check=True)
        totals = _engine.finish_descendants(wait_tree, 0.05)
        left = [pid for pid, _ in children_of(os.getpid())]
        return pickle.dumps((totals, left)), 0

    r = _engine.measure_fork(work, interval=0.05)
    totals, left = pickle.loads(r["result_bytes"])
    assert left == []
    assert wait_until_none_with(marker, 2.0) == []
    if wait_tree:
        assert totals["leftover_processes"] == 0
        assert totals["io_write_bytes"] >= 8 << 20
        assert out.stat().st_size == 8 << 20
    else:
        assert totals["leftover_processes"] >= 1
    # The reaped shells and their jobs reached the child's RUSAGE_CHILDREN.
    assert totals["page_faults_minor"] > 0


# The same tree under each kind of subject, as a fresh caller's statement:
# a command, a function forked from the caller, a function the fork server
# forks. PARENT and SCRIPT are filled in by the test.
SUBJECTS = {
    "command": "_engine.measure_exec(['sh', '-c', SCRIPT], cgroup_parent=PARENT)",
    "fork": "_engine.measure_fork(lambda: (subprocess.run(['sh', '-c', SCRIPT]), (b'', 0))[1], "
            "cgroup_parent=PARENT)",
    "forkserver": "_forkserver.measure(api._pickled_call(subprocess.run, (['sh', '-c', SCRIPT],), {}, 'forkserver'), "
                  "interval=0.1, timeout=None, wait_tree=False, gpu=False, cgroup_parent=PARENT)",
}


def caller_code(script: str, parent: str) -> str:
    return ("import subprocess\nfrom taskgauge import _engine\nfrom taskgauge.launch import _forkserver, api\n"
            f"SCRIPT, PARENT = {script!r}, {parent}\n")


@pytest.mark.parametrize("subject", SUBJECTS)
@pytest.mark.parametrize("mode", ["cgroup", "tree"])
def test_nothing_outlives_a_caller_killed_outright(mode, subject, tmp_path):
    if mode == "cgroup" and not CAN_MAKE_GROUPS:
        pytest.skip("this host does not let us make a cgroup v2 group")
    marker = f"outlive-{os.getpid()}-{mode}-{subject}"
    parent = "None" if mode == "cgroup" else repr(str(tmp_path))
    # Each job says it has started by a file of its own: a count of marked
    # processes alone reached four early on a loaded host, with a job's fork
    # for its sleep (the job's command line until its exec) standing in for
    # the second job, which its shell had not yet had a core to start.
    started = [tmp_path / f"job{n}" for n in (1, 2)]
    jobs = [f'sh -c ": > {path}; sleep 300; : {marker}"' for path in started]
    script = f'{jobs[0]} & ({jobs[1]} &); sleep 300; : {marker}'
    code = caller_code(script, parent) + SUBJECTS[subject] + "\n"
    caller = subprocess.Popen([sys.executable, "-c", code])
    try:
        # Every deadline here is a hang guard, awaited by polling: on a loaded
        # host an interpreter's start, a fork server's and a tree's stopping
        # each take seconds.
        deadline = time.monotonic() + 30
        while not all(path.exists() for path in started) and time.monotonic() < deadline:
            time.sleep(0.02)
        # The command's shell and the two jobs (the second one orphaned by
        # its subshell) carry the marker, and so does the caller.
        assert len(processes_with(marker)) >= 4, tree_listing(caller.pid)
        servers = fork_servers_of(caller.pid)
        assert len(servers) == (subject == "forkserver")
    finally:
        caller.kill()
        caller.wait()
    assert wait_until_none_with(marker, 20.0) == []
    # The groups it made go too, and a fork server ends with its caller.
    deadline = time.monotonic() + 20
    while groups_made_by(caller.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert groups_made_by(caller.pid) == []
    deadline = time.monotonic() + 20
    while any(map(is_running, servers)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not any(map(is_running, servers))


# Under the sanitizer the interrupted caller hung in about one run of five
# (30 s, no output), in the fork and the fork-server case alike; not yet
# understood, so not run there until it is.
@pytest.mark.skipif(UNDER_SANITIZER, reason="an interrupted call hangs now and then under "
                                            "AddressSanitizer, not yet understood")
@pytest.mark.parametrize("subject", SUBJECTS)
def test_keyboard_interrupt_stops_and_reaps_the_tree_then_propagates(subject):
    marker = f"interrupted-{os.getpid()}-{subject}"
    script = f'trap "" INT TERM; sh -c "sleep 300; : {marker}" & sleep 300'
    code = (
        "import os, signal, threading, time\n"
        + caller_code(script, "None")
        # Ctrl-C once the inner job runs, that is, while the call is measured
        # (a fixed delay lands in the call's start on a loaded host).
        + f"MARK = {(': ' + marker).encode()!r}\n"
        "def interrupt_once_running():\n"
        "    deadline = time.monotonic() + 30\n"
        "    while time.monotonic() < deadline:\n"
        "        for name in os.listdir('/proc'):\n"
        "            try:\n"
        "                with open(f'/proc/{name}/cmdline', 'rb') as f:\n"
        "                    words = f.read().split(b'\\0')\n"
        "            except OSError:\n"
        "                continue\n"
        "            if words[0] == b'sh' and words[-2:-1] == [b'sleep 300; ' + MARK]:\n"
        "                os.kill(os.getpid(), signal.SIGINT)\n"
        "                return\n"
        "        time.sleep(0.01)\n"
        "threading.Thread(target=interrupt_once_running, daemon=True).start()\n"
        "try:\n"
        f"    {SUBJECTS[subject]}\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', len([p for p in os.listdir(f'/proc/{os.getpid()}/task')]))\n"
    )
    done = run_python(code, env={"PYTHONPATH": os.environ.get("PYTHONPATH", "")}, timeout=30)
    assert done.stdout.startswith("interrupted"), done.stderr
    assert processes_with(marker) == []


def test_other_threads_run_while_a_measurement_waits():
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        r = _engine.measure_exec(["sleep", "1"], interval=0.1)
    finally:
        stop.set()
        counter.join()
    assert r["exit_code"] == 0
    # Held, the lock would let the counter run only between two calls.
    assert ticks > 100


@pytest.mark.memory_figures
def test_a_short_memory_spike_is_caught_by_the_kernels_peak():
    """20 ms of 300 MB between two samples 0.5 s apart."""
    def spike():
        block = bytearray(300 * 1024 * 1024)
        time.sleep(0.02)
        del block
        time.sleep(0.3)
        return b"", 0

    r = _engine.measure_fork(spike, interval=0.5)
    assert r["peak_process_rss_bytes"] >= 300 * 1024 * 1024
    assert r["peak_rss_bytes"] >= r["peak_process_rss_bytes"]


@pytest.mark.memory_figures
def test_pages_shared_by_a_forked_pool_are_counted_once():
    def pool():
        block = bytearray(200 * 1024 * 1024)  # written, so resident
        pids = []
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                time.sleep(1.2)
                os._exit(0)
            pids.append(pid)
        for pid in pids:
            os.waitpid(pid, 0)
        del block
        return b"", 0

    caller = rss_kb() * 1024
    r = _engine.measure_fork(pool, interval=0.1)
    assert r["peak_rss_bytes"] > 700 * 1024 * 1024  # four processes of 200 MB each
    assert r["peak_pss_bytes"] is not None
    # The block once, and at most once the caller's pages that the pool still
    # shares with this process (PSS gives each holder of a page a share of
    # it): the tree's PSS grows with the caller, whose size is the test
    # session's. Counted per process, the block alone would be 800 MB.
    assert 200 * 1024 * 1024 <= r["peak_pss_bytes"] < caller + 300 * 1024 * 1024
    pss = [v for v in r["timeline"]["pss_bytes"] if not math.isnan(v)]
    assert pss and len(pss) < len(r["timeline"]["t"])  # its own, slower cadence


def test_the_timeline_is_one_row_per_sample():
    # 0.5 s of CPU, not of wall time: a loaded host gives the loop a share of
    # a core, so it lasts 0.5 s or longer, ten intervals or more.
    spin = "import time\nend = time.process_time() + 0.5\nwhile time.process_time() < end: pass"
    r = _engine.measure_exec([sys.executable, "-c", spin], interval=0.05)
    tl = r["timeline"]
    n = len(tl["t"])
    assert n >= 5
    assert all(len(tl[c]) == n for c in ("cpu_percent", "rss_bytes", "pss_bytes", "processes"))
    assert (tl["t"].typecode, tl["rss_bytes"].typecode) == ("d", "q")
    assert list(tl["t"]) == sorted(tl["t"])
    assert min(tl["rss_bytes"]) > 0
    # Each row's share over the span since the row before adds up to the CPU
    # seconds the rows saw: most of the loop's 0.5 s, whatever share of a
    # core it got; only what came after the last row is not in them.
    sampled = sum(p / 100 * (b - a) for p, a, b in zip(tl["cpu_percent"][1:], tl["t"], tl["t"][1:]))
    assert sampled >= 0.25, (sampled, list(tl["cpu_percent"]))
    # The busiest span is a row's, or the whole run's where its mean is above
    # every row (the stretch after the last row is in the mean alone).
    assert r["cpu_percent_max"] == max(*tl["cpu_percent"], r["cpu_percent_mean"])


def test_a_large_result_arrives_whole():
    payload = os.urandom(10 * 1024 * 1024)
    r = _engine.measure_fork(lambda: (payload, 0), interval=0.05)
    assert r["result_bytes"] == payload and r["exit_code"] == 0


@pytest.mark.memory_figures
def test_watching_the_callers_own_process():
    MiB = 1024 * 1024
    resident = rss_kb() * 1024  # the test process as it is, whatever ran before
    before = bytearray(300 * MiB)  # an earlier peak the watch must not report
    del before
    # The caller's own peak counter is reset, so its peak is the kernel's.
    watcher = _engine.Watcher(os.getpid(), 0.05, reset_peak=True)
    block = bytearray(150 * MiB)
    time.sleep(0.2)
    del block
    r = watcher.stop()
    assert r["accounting"] == "tree" and r["cpu_source"] == "sampled"
    assert r["exit_code"] is None and r["max_processes"] >= 1
    assert resident + 140 * MiB <= r["peak_process_rss_bytes"] < resident + 250 * MiB
    assert r["peak_process_rss_exact"]
    assert r["cpu_system_seconds"] + r["cpu_user_seconds"] > 0
    assert len(r["timeline"]["t"]) >= 3


@pytest.mark.parametrize("call, error", [
    (lambda: _engine.measure_exec(["true"], interval=0), ValueError),
    (lambda: _engine.measure_exec(["true"], interval=-1.0), ValueError),
    (lambda: _engine.measure_exec(["true"], interval=float("nan")), ValueError),
    (lambda: _engine.measure_exec(["true"], timeout=-1.0), ValueError),
    (lambda: _engine.measure_exec(["true"], grace=-0.5), ValueError),
    (lambda: _engine.measure_exec([]), ValueError),
    (lambda: _engine.measure_exec(["no-such-command-taskgauge"]), FileNotFoundError),
    (lambda: _engine.measure_exec(["/tmp"]), PermissionError),
    (lambda: _engine.measure_fork(lambda: (b"", 0), interval=0), ValueError),
    (lambda: _engine.Watcher(2**22 + 1), ProcessLookupError),
    (lambda: _engine.Watcher(os.getpid(), 0.0), ValueError),
])
def test_bad_input_raises_before_anything_starts(call, error):
    with pytest.raises(error):
        call()
    assert children_of(os.getpid()) == []


def test_no_descriptor_thread_or_child_is_left_behind():
    def calls():
        _engine.measure_exec(["true"], interval=0.01)
        _engine.measure_fork(lambda: (b"x", 0), interval=0.01, timeout=1.0)
        _engine.measure_exec(["sleep", "5"], interval=0.01, timeout=0.05)
        _engine.Watcher(os.getpid(), 0.01).stop()

    calls()
    fds, tasks = open_fds(), threads()
    for _ in range(20):
        calls()
    assert (open_fds(), threads(), children_of(os.getpid())) == (fds, tasks, [])


def test_gpu_use_of_a_worker_process_is_found(gpu):
    """The GPU work happens in a process the child starts, not in the child,
    and a process outside the tree on the same GPU is not counted."""
    gpu.use("device total=8589934592 name=Two",
            "device total=8589934592 name=Two",
            f"process 1 {os.getppid()} 999999")

    def work():
        pid = os.fork()
        if pid == 0:
            with open(gpu.register_path, "a") as f:
                f.write(f"1 {os.getpid()} 268435456 40,60,80,80,80,80,80,80,80,80,80,80\n")
            time.sleep(0.6)
            os._exit(0)
        os.waitpid(pid, 0)
        return b"", 0

    r = _engine.measure_fork(work, interval=0.05)
    assert [g["name"] for g in r["gpus"]] == ["Two", "Two"]
    first, second = r["gpus"]
    assert first["peak_memory_bytes"] == 0 and not first["util_max"]
    assert second["peak_memory_bytes"] == 268435456
    assert second["util_max"] and second["util_max"] >= 40
    memory = [v for v in r["timeline"]["gpu_memory_bytes"][1] if not math.isnan(v)]
    assert max(memory) == 268435456
    gpu.assert_balanced()


def test_gpu_can_be_left_out(gpu):
    gpu.use("device name=One")
    r = _engine.measure_exec(["true"], gpu=False)
    assert r["gpus"] == [] and r["gpu_error"]
    assert "nvmlInit_v2" not in gpu.names()

"""Commands and spawned interpreters start from the small supervisor program,
never from a copy of the caller: their figures are their own however large
the caller is, GNU time's totals come from the reaper's accounts, and CPU
and wall are taken over the same span."""
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import taskgauge
from taskgauge import _engine
from conftest import run_python

MiB = 1 << 20
GNU_TIME = "/usr/bin/time"

# A caller holding 1 GiB that it has written to, as a notebook kernel with
# data loaded does; the code after it runs there and prints one JSON line.
BIG_CALLER = (
    "import json, mmap, subprocess, sys\n"
    "import taskgauge\n"
    "from taskgauge import _engine\n"
    "held = mmap.mmap(-1, 1 << 30)\n"
    "held[::4096] = b'x' * len(range(0, 1 << 30, 4096))\n"
)

ALLOCATE_100_MIB = "b = bytearray(100 << 20); b[::4096] = b'x' * len(range(0, len(b), 4096))"


def gnu_time(argv: list[str]) -> dict[str, int]:
    """GNU time's figures for argv: peak RSS in bytes and its other totals."""
    done = subprocess.run([GNU_TIME, "-f", "%M %R %F %w %c", *argv], capture_output=True,
                          text=True, check=True)
    peak_kb, minor, major, voluntary, involuntary = map(int, done.stderr.split()[-5:])
    return {"peak": peak_kb * 1024, "minor": minor, "major": major}


def from_big_caller(code: str) -> dict:
    done = run_python(BIG_CALLER + code, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_the_supervisor_program_sits_beside_the_engine():
    program = Path(_engine.__file__).with_name("taskgauge-supervisor")
    assert program.is_file() and program.stat().st_mode & stat.S_IXUSR
    # Started by that path: a PATH that leads nowhere changes nothing but
    # where the command itself is looked up.
    env = {"PATH": "/nonexistent"}
    done = run_python("from taskgauge import _engine\n"
                      "print(_engine.measure_exec(['/bin/sh', '-c', 'exit 7'])['exit_code'])",
                      env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "7"


@pytest.mark.memory_figures
def test_a_commands_figures_are_its_own_from_a_1_gib_caller():
    """The command's peak is what GNU time says of the same command from the
    same caller, not the caller's size; no sample catches a copy of it."""
    command = [sys.executable, "-c", ALLOCATE_100_MIB]
    figures = from_big_caller(
        f"m = taskgauge.run_command({command!r}, interval=0.005)\n"
        "t = subprocess.run(['/usr/bin/time', '-f', '%M', *" + repr(command) + "],\n"
        "                   capture_output=True, text=True, check=True)\n"
        "print(json.dumps({'peak': m.peak_process_rss_bytes, 'tree': m.peak_rss_bytes,\n"
        "                  'gnu': int(t.stderr.split()[-1]) * 1024}))\n")
    assert abs(figures["peak"] - figures["gnu"]) <= 4 * MiB, figures
    assert figures["tree"] < 300 * MiB, figures


@pytest.mark.memory_figures
def test_a_spawned_call_is_a_fresh_interpreter_of_its_own_size():
    figures = from_big_caller(
        "m = taskgauge.run(sum, [1, 2, 3], start='spawn', interval=0.005)\n"
        "t = subprocess.run(['/usr/bin/time', '-f', '%M', sys.executable, '-c',\n"
        "                    'import taskgauge.launch._spawn, cloudpickle'],\n"
        "                   capture_output=True, text=True, check=True)\n"
        "print(json.dumps({'result': m.result, 'peak': m.peak_process_rss_bytes,\n"
        "                  'tree': m.peak_rss_bytes, 'bare': int(t.stderr.split()[-1]) * 1024}))\n")
    assert figures["result"] == 6
    # The call's own unpickling and the outcome's pickling on top of a bare
    # interpreter that imports the same modules.
    assert figures["peak"] <= figures["bare"] + 16 * MiB, figures
    assert figures["tree"] <= figures["bare"] + 16 * MiB, figures


@pytest.fixture(params=["cgroup", "tree"])
def cgroup_parent(request, tmp_path):
    """The default group beside the caller's, and a folder that is no group (the tree)."""
    return None if request.param == "cgroup" else str(tmp_path)


def test_gnu_times_totals_from_the_reapers_accounts(cgroup_parent, tmp_path):
    out = tmp_path / "written"
    command = ["dd", "if=/dev/zero", f"of={out}", "bs=1M", "count=20", "conv=fsync"]
    r = _engine.measure_exec(command, cgroup_parent=cgroup_parent)
    assert r["exit_code"] == 0
    # What dd sent to storage, and its fsync made sure was sent.
    assert 20 * MiB <= r["io_write_bytes"] < 22 * MiB, r["io_write_bytes"]
    assert r["io_read_bytes"] is not None

    faults = [sys.executable, "-c", ALLOCATE_100_MIB]
    r = _engine.measure_exec(faults, cgroup_parent=cgroup_parent)
    reference = gnu_time(faults)
    # 25,600 pages written, plus the interpreter's start: one run to the next
    # differs by what the page cache and the allocator happen to do.
    assert abs(r["page_faults_minor"] - reference["minor"]) <= 0.25 * reference["minor"], (
        r["page_faults_minor"], reference)
    assert r["page_faults_major"] >= 0
    assert r["context_switches_voluntary"] >= 1 and r["context_switches_involuntary"] >= 0
    assert r["start_method"] == "exec"


def test_short_runs_never_use_more_than_every_core(cgroup_parent):
    ceiling = 100 * os.cpu_count()
    for _ in range(20):
        r = _engine.measure_exec(["true"], interval=0.001, cgroup_parent=cgroup_parent)
        shares = [r["cpu_percent_mean"], r["cpu_percent_max"], *r["timeline"]["cpu_percent"]]
        assert max(shares) <= ceiling, (shares, r["wall_seconds"], r["cpu_user_seconds"],
                                        r["cpu_system_seconds"])
        assert 0 < r["wall_seconds"] < 1


def _own_v1_memory_group() -> Path | None:
    """The caller's v1 memory group's folder, where the host mounts one writable."""
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields, _, after = line.partition(" - ")
        kind, _, options = (after.split() + ["", "", ""])[:3]
        if kind == "cgroup" and "memory" in options.split(","):
            root, mount = fields.split()[3:5]
            break
    else:
        return None
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, names, path = line.split(":", 2)
        if "memory" in names.split(","):
            relative = path[len(root):] if root != "/" else path
            folder = Path(mount + relative)
            return folder if os.access(folder, os.W_OK) else None
    return None


V1_MEMORY_GROUP = _own_v1_memory_group()


@pytest.mark.memory_figures
@pytest.mark.skipif(V1_MEMORY_GROUP is None, reason="no writable v1 memory hierarchy here")
def test_the_memory_charge_peak_from_a_v1_memory_group(cgroup_parent):
    r = _engine.measure_exec([sys.executable, "-c", ALLOCATE_100_MIB.replace("100 <<", "300 <<")],
                             cgroup_parent=cgroup_parent)
    assert r["exit_code"] == 0
    # 300 MiB of written pages, charged from the subject's first instruction;
    # the interpreter's own pages that other processes charged first are not.
    assert 300 * MiB <= r["peak_cgroup_memory_bytes"] <= 360 * MiB, r["peak_cgroup_memory_bytes"]
    # A charge of its own: the resident peak stays the resident peak.
    assert abs(r["peak_rss_bytes"] - r["peak_process_rss_bytes"]) <= 16 * MiB
    # The group is gone once the result is in.
    assert list(V1_MEMORY_GROUP.glob(f"taskgauge-{os.getpid()}-*")) == []


def test_no_memory_charge_peak_where_no_group_can_be_made(tmp_path):
    r = _engine.measure_exec(["true"], cgroup_parent=str(tmp_path), memory_group_parent=str(tmp_path))
    assert r["peak_cgroup_memory_bytes"] is None
    assert list(tmp_path.iterdir()) == []


def test_a_watched_process_has_no_start_method_nor_reaper_totals():
    r = _engine.Watcher(os.getpid(), 0.01, False).stop()
    assert r["start_method"] is None
    assert r["page_faults_minor"] is None and r["io_write_bytes"] is None


def _uses_the_package():
    import taskgauge as package
    return package.run_command(["true"]).exit_code, package.Measurement.__name__


def test_a_spawned_call_that_imports_taskgauge_gets_all_of_it():
    """The spawned interpreter starts without the package's API; a call that
    imports the package gets it whole."""
    assert taskgauge.run(_uses_the_package, start="spawn", timeout=60).result == (0, "Measurement")


def running_with_argument(argument: bytes) -> list[int]:
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            with open(f"/proc/{name}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if argument in words and state not in (b"Z", b"X"):
            found.append(int(name))
    return found


def starts_two_sleeps(mark: str) -> None:
    """What a spawned call does: two grandchildren, then waits for them."""
    for child in [subprocess.Popen(["sleep", mark]) for _ in range(2)]:
        child.wait()


def kill_the_supervisor_once_both_sleep(mark: str, seen: dict) -> None:
    """Finds this process's supervisor child by its program, notes the group
    folders its command line names, and kills it with SIGKILL."""
    import signal
    import time
    deadline = time.monotonic() + 20
    while len(running_with_argument(mark.encode())) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    # Sampled a few times over: outside a group the members of the last
    # sample are where the leftovers are found from.
    time.sleep(0.1)
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            with open(f"/proc/{name}/stat", "rb") as f:
                parent = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == os.getpid() and words[0].endswith(b"taskgauge-supervisor"):
            seen["groups"] = [os.fsdecode(words[i + 1]) for i, word in enumerate(words)
                              if word in (b"--group", b"--memory-group")]
            os.kill(int(name), signal.SIGKILL)
            seen["supervisor"] = int(name)


@pytest.mark.parametrize("subject", ["command", "spawn", "command outside a group"])
def test_a_killed_supervisor_ends_the_work_and_says_so(subject, tmp_path):
    """kill -9 of the supervisor mid-run: the work it left under init is
    ended, the group folders made for it are removed, and the outcome says
    the supervisor died."""
    import random
    import threading
    mark = f"{random.randrange(10**6, 10**7)}.25"
    seen: dict = {}
    killer = threading.Thread(target=kill_the_supervisor_once_both_sleep, args=(mark, seen))
    killer.start()
    try:
        if subject == "command":
            m = taskgauge.run_command(["sh", "-c", f"sleep {mark} & sleep {mark}; wait"],
                                      interval=0.02, timeout=30)
        elif subject == "spawn":
            m = taskgauge.run(starts_two_sleeps, mark, start="spawn", interval=0.02, timeout=30)
        else:
            # A folder that is no group: neither group can be made.
            r = _engine.measure_exec(["sh", "-c", f"sleep {mark} & sleep {mark}; wait"],
                                     interval=0.02, timeout=30, cgroup_parent=str(tmp_path),
                                     memory_group_parent=str(tmp_path))
            m = None
    finally:
        killer.join()
    left = running_with_argument(mark.encode())
    for pid in left:
        os.kill(pid, 9)
    assert "supervisor" in seen
    assert left == []
    assert [group for group in seen["groups"] if os.path.exists(group)] == []
    if m is None:
        assert seen["groups"] == []
        assert os.WIFSIGNALED(r["supervisor_lost_status"]) and not r["completed"]
        assert os.WTERMSIG(r["supervisor_lost_status"]) == 9
        return
    assert not m.ok and not m.completed
    with pytest.raises(taskgauge.TaskFailed, match=r"supervisor program \(taskgauge-supervisor\) "
                                                   r"was killed by SIGKILL \(9\)"):
        m.result
    assert "killed by SIGKILL" in m.summary()


def test_a_command_that_ran_counts_as_a_process_whether_or_not_a_sample_found_it(cgroup_parent):
    # `true` is mostly over (or not yet exec'd) when the first sample comes.
    counts = [_engine.measure_exec(["true"], cgroup_parent=cgroup_parent)["max_processes"]
              for _ in range(5)]
    assert min(counts) >= 1, counts


@pytest.mark.memory_figures
def test_a_peak_above_every_sample_says_it_is_the_largest_processs():
    # 60 MiB written and freed at once, after a pause: the one sample, at
    # the start (the next would be 30 s on), sees only the interpreter
    # starting, its own kernel peak above it. (Sampled every 0.5 s with the
    # 60 MiB first, it failed once on a loaded host, where an interpreter's
    # start can take that long and put the 60 MiB under the second sample.)
    command = [sys.executable, "-c",
               "import time; time.sleep(0.3)\nb = b'\\x01' * (60 << 20); del b"]
    m = taskgauge.run_command(command, interval=30)
    rows = max(m.timeline.rss_bytes)
    assert m.peak_process_rss_bytes >= 60 * MiB > rows
    assert m.peak_rss_source == "process" and not m.peak_rss_exact
    assert m.peak_rss_bytes == m.peak_process_rss_bytes
    assert "whole tree (largest process's VmHWM, above every sample)" in m.summary()
    assert "(sampled)" not in m.summary().split("peak RSS   :")[1].split(";")[0]


# Under the sanitizer the command's leak check at exit is a second busy task.
@pytest.mark.children_without_leak_check
def test_a_busy_thread_reads_at_most_one_core_at_every_row(cgroup_parent):
    # One thread, sampled faster than the clock ticks that move its times
    # (and on a host whose other work delays the reads).
    busy = [sys.executable, "-c", "import time\nend = time.time() + 0.6\nwhile time.time() < end: pass"]
    r = _engine.measure_exec(busy, interval=0.005, cgroup_parent=cgroup_parent)
    rows = list(r["timeline"]["cpu_percent"])
    assert len(rows) > 20
    assert max(rows) <= 100.0 + 1e-6, sorted(rows)[-5:]
    assert r["cpu_percent_mean"] <= 100.0 + 1e-6

"""Signals sent to the measuring process during a measurement. A call holds
the interpreter lock throughout, so Python's own handlers run only once it
has returned: the measured callable runs to its end, its child is reaped,
and the handler comes after. With a handler installed the caller gets the
result; Python's default SIGINT handler raises KeyboardInterrupt once the
call is over (usually as it returns, so the result is dropped), and nothing
is left behind. A measuring
process that a signal kills outright takes its measured child with it."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import process_counts
from conftest import HERE

HANG_GUARD_SECONDS = 20

# Each forking call of a short target: its import and the call.
FORKING_CALLS = {
    "combined": ("import combined_taskgauge",
                 "combined_taskgauge.combined_resource_monitor(work, 0, 0.01)"),
    "runner": ("import taskgauge_pid",
               "taskgauge_pid.run_and_monitor_gpu_on_function(work, 0, 0.01)"),
    "package": ("import taskgauge", "taskgauge.run(work, start='fork', interval=0.01)"),
}
# The seed modules wait the target out, each with its check that it ran to
# its end. The package's run stops the call at a Ctrl-C instead.
RAN_TO_ITS_END = {
    "combined": "r['process_completed'] and r['exit_code'] == 0",
    "runner": "r['function_success'] and r['function_result'] == 'done'",
}


def script(module: str, body: str) -> str:
    setup, call = FORKING_CALLS[module]
    return (f"import json, os, signal, sys, time\nsys.path.insert(0, {str(HERE)!r})\n"
            f"import process_counts\n{setup}\n"
            f"def measure(work):\n    return {call}\n{body}")


def run_guarded(code: str) -> subprocess.Popen:
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "FAKE_NVML_SCENARIO")}
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd="/",
                            start_new_session=True)


def finish(proc: subprocess.Popen) -> tuple[str, str]:
    try:
        return proc.communicate(timeout=HANG_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the measuring process hung")


INTERRUPTED_BY_THE_CHILD = """
handled = []
if {install_handler}:
    signal.signal({signal}, lambda number, frame: handled.append(number))
def work():
    with open({pid_file!r}, "w") as f:
        f.write(str(os.getpid()))
    os.kill(os.getppid(), {signal})
    time.sleep(0.1)
    open({pid_file!r} + ".done", "w").close()
    return 'done'
r, interrupted = None, False
try:
    r = measure(work)
    # A pending KeyboardInterrupt surfaces here at the latest; should it
    # never come, the hang guard ends the run.
    while {await_interrupt}:
        time.sleep(0.01)
except KeyboardInterrupt:
    interrupted = True
print(json.dumps({{"returned": bool(r is not None and ({check})), "interrupted": interrupted,
                  "handled": handled, "children": process_counts.children_of(os.getpid())}}))
"""


@pytest.mark.parametrize("module", sorted(RAN_TO_ITS_END))
@pytest.mark.parametrize("signum, install_handler, returned, interrupted, handled", [
    (signal.SIGINT, False, None, True, []),
    (signal.SIGINT, True, True, False, [signal.SIGINT]),
    (signal.SIGTERM, True, True, False, [signal.SIGTERM]),
], ids=["SIGINT", "SIGINT with a handler", "SIGTERM with a handler"])
def test_a_signal_during_the_call_is_handled_after_it(tmp_path, module, signum, install_handler,
                                                      returned, interrupted, handled):
    pid_file = tmp_path / "child.pid"
    body = INTERRUPTED_BY_THE_CHILD.format(install_handler=install_handler, signal=int(signum),
                                           pid_file=str(pid_file), check=RAN_TO_ITS_END[module],
                                           await_interrupt=interrupted)
    out, err = finish(run_guarded(script(module, body)))
    got = json.loads(out)
    if interrupted:
        # Whether the result was stored before the interrupt is up to when
        # the interpreter next checks for signals.
        returned = got["returned"]
    assert got == {"returned": returned, "interrupted": interrupted,
                   "handled": [int(s) for s in handled], "children": []}, err
    # The callable was not cut short, and its process is gone.
    assert pid_file.with_name("child.pid.done").exists()
    assert not process_counts.is_running(int(pid_file.read_text()))


# The fork hooks of os.register_at_fork (logging registers some) are Python
# code the caller runs right after the fork. Here one waits until the child
# has sent its Ctrl-C, so the signal lands while it runs: it must still reach
# the caller, not be raised inside the hook, reported as ignored and dropped.
INTERRUPTED_DURING_THE_FORK_HOOKS = """
sent = {pid_file!r} + ".sent"
armed = []
def wait_for_the_signal():
    deadline = time.monotonic() + 10
    while armed and not os.path.exists(sent) and time.monotonic() < deadline:
        time.sleep(0.01)
os.register_at_fork(after_in_parent=wait_for_the_signal)
def work():
    os.kill(os.getppid(), signal.SIGINT)
    open(sent, "w").close()
    time.sleep(0.1)
    return 'done'
interrupted = False
try:
    armed.append(True)
    measure(work)
    while True:
        time.sleep(0.01)
except KeyboardInterrupt:
    interrupted = True
print(json.dumps({{"interrupted": interrupted,
                  "children": process_counts.children_of(os.getpid())}}))
"""


@pytest.mark.parametrize("module", sorted(FORKING_CALLS))
def test_a_ctrl_c_during_the_fork_hooks_is_not_lost(tmp_path, module):
    body = INTERRUPTED_DURING_THE_FORK_HOOKS.format(pid_file=str(tmp_path / "child.pid"))
    out, err = finish(run_guarded(script(module, body)))
    assert json.loads(out) == {"interrupted": True, "children": []}, err
    assert "Exception ignored" not in err
    assert (tmp_path / "child.pid.sent").exists()


KILLED_WHILE_MEASURING = """
def work():
    with open({pid_file!r} + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename({pid_file!r} + ".tmp", {pid_file!r})
    time.sleep(60)
    return 'done'
measure(work)
"""


@pytest.mark.parametrize("module", sorted(RAN_TO_ITS_END))
def test_a_measuring_process_killed_by_sigterm_leaves_no_orphan(tmp_path, module):
    pid_file = tmp_path / "child.pid"
    proc = run_guarded(script(module, KILLED_WHILE_MEASURING.format(pid_file=str(pid_file))))
    child = None
    try:
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while not pid_file.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert pid_file.exists(), proc.communicate()
        child = int(pid_file.read_text())
        proc.send_signal(signal.SIGTERM)
        finish(proc)
        assert proc.returncode == -signal.SIGTERM
        # The kernel delivers the child's SIGKILL as the parent exits; wait
        # for it to take effect rather than for a fixed time.
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while process_counts.is_running(child) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not process_counts.is_running(child)
    finally:
        if child is not None and process_counts.is_running(child):
            os.kill(child, signal.SIGKILL)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()


# Waits for the caller to be stopped, keeps it stopped, then continues it:
# from outside the measured tree, which it is no part of. Prints the
# monotonic clock just before the SIGCONT.
CONTINUER = (
    "import os, signal, sys, time\n"
    "pid, held = int(sys.argv[1]), float(sys.argv[2])\n"
    "give_up = time.monotonic() + 10\n"
    "while time.monotonic() < give_up:\n"
    "    with open(f'/proc/{pid}/stat') as f:\n"
    "        if f.read().rsplit(')', 1)[1].split()[0] == 'T': break\n"
    "    time.sleep(0.005)\n"
    "time.sleep(held)\n"
    "print(time.monotonic(), flush=True)\n"
    "os.kill(pid, signal.SIGCONT)\n"
)
# The work stops its caller a moment after it began, then runs on.
STOPPING_WORK = ("import os, signal, sys, time\n"
                 "def work(caller, seconds):\n"
                 "    time.sleep(0.05)\n"
                 "    os.kill(caller, signal.SIGSTOP)\n"
                 "    time.sleep(seconds)\n"
                 "    return 'done'\n")
# Wide enough for a spawned interpreter's start and, under the sanitizer,
# its leak check at exit, each of which took over a second on a loaded host:
# the work must stop its caller before the time-out, and end before the
# caller runs again.
CALLER_HELD_SECONDS = 4.0
TIMEOUT = 2.0


def measured_while_the_caller_is_stopped(start: str, seconds: float) -> dict:
    """A call whose work stops the caller for CALLER_HELD_SECONDS, TIMEOUT after its start."""
    if start == "command":
        call = (f"taskgauge.run_command([sys.executable, '-c', {STOPPING_WORK!r} + "
                f"'work(int(sys.argv[1]), float(sys.argv[2]))', str(os.getpid()), '{seconds}'], "
                f"timeout={TIMEOUT}, interval=0.02)")
    else:
        call = (f"taskgauge.run(work, os.getpid(), {seconds}, start={start!r}, "
                f"timeout={TIMEOUT}, interval=0.02)")
    code = (f"import json, os, subprocess, sys, time\nimport taskgauge\n{STOPPING_WORK}"
            f"helper = subprocess.Popen([sys.executable, '-c', {CONTINUER!r}, str(os.getpid()), "
            f"'{CALLER_HELD_SECONDS}'], stdout=subprocess.PIPE, text=True)\n"
            "began = time.monotonic()\n"
            f"m = {call}\n"
            "continued = float(helper.communicate()[0])\n"
            "print(json.dumps({'timed_out': m.timed_out, 'completed': m.completed, "
            "'wall': m.wall_seconds, 'continued_after': continued - began}))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=HANG_GUARD_SECONDS, cwd="/")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn", "command"])
def test_work_that_ended_while_its_caller_was_stopped_keeps_its_own_end(start):
    # The work ends 0.1 s after it stops its caller, which runs again 4 s
    # later, past the time-out: the work was never late, and its wall is its
    # own, ended before its caller ran again.
    figures = measured_while_the_caller_is_stopped(start, 0.1)
    assert figures["completed"] and not figures["timed_out"], figures
    assert figures["wall"] < figures["continued_after"], figures


@pytest.mark.parametrize("start", ["fork", "command"])
def test_a_time_out_that_passed_while_the_caller_was_stopped_fires_when_it_runs_again(start):
    figures = measured_while_the_caller_is_stopped(start, 30.0)
    assert figures["timed_out"] and not figures["completed"], figures
    # Stopped once the caller ran again (4 s and a little in), not after the
    # work's 30 s.
    assert CALLER_HELD_SECONDS < figures["wall"] < figures["continued_after"] + 10, figures

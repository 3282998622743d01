"""Shared fixtures: the GPU library test double and subprocess helpers.

The double is a shared library named libnvidia-ml.so.1. The dynamic linker
reads LD_LIBRARY_PATH only when a process starts, so if the double's folder
is not on it yet, the test run re-executes itself once with it prepended.
The double re-reads its scenario (FAKE_NVML_SCENARIO) at every
initialisation, so each test can give it a scenario of its own in-process.
"""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

# A test command started in the background by a shell without job control
# (`nohup CMD &`, some CI runners) inherits SIGINT ignored, and an
# interpreter that starts with it ignored installs no KeyboardInterrupt
# handler: every Ctrl-C test would wait for its guard. A handler here is the
# default again in each program the tests execute.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
FAKE_DIR = Path(os.environ.get("TASKGAUGE_FAKE_NVML_DIR", ROOT / "build/tests/tests/fake_nvml"))


def pytest_configure(config):
    """Re-executes the run once with the double's folder on LD_LIBRARY_PATH.

    pytest has already pointed fds 1 and 2 at its capture files by now; they
    are restored first, or the new run would write its report into them.
    """
    if not (FAKE_DIR / "libnvidia-ml.so.1").exists() or os.environ.get("_TASKGAUGE_REEXEC") == "1":
        return
    paths = os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep)
    if str(FAKE_DIR) in paths:
        return
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = os.pathsep.join([str(FAKE_DIR)] + [p for p in paths if p])
    env["_TASKGAUGE_REEXEC"] = "1"
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, [sys.executable, "-m", "pytest", *sys.argv[1:]], env)


os.environ.pop("FAKE_NVML_SCENARIO", None)

# scripts/sanitize.sh sets this for its run of the suite.
UNDER_SANITIZER = os.environ.get("TASKGAUGE_UNDER_SANITIZER") == "1"


@pytest.fixture(autouse=True)
def _children_without_leak_check(request, monkeypatch):
    """Under the sanitizer, a test marked children_without_leak_check starts
    its child processes with LeakSanitizer off: its tracer at exit is a
    process of the child's own name, and it crashes beside the thread pools
    of plotting and BLAS. The test process itself keeps the check."""
    if UNDER_SANITIZER and request.node.get_closest_marker("children_without_leak_check"):
        monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def pytest_collection_modifyitems(config, items):
    if not UNDER_SANITIZER:
        return
    skip = pytest.mark.skip(reason="memory figures are not the program's own under AddressSanitizer")
    for item in items:
        if item.get_closest_marker("memory_figures"):
            item.add_marker(skip)


class GpuDouble:
    """One test's scenario for the GPU library test double."""

    def __init__(self, folder: Path, monkeypatch):
        self.folder = folder
        self.scenario_path = folder / "gpu.scenario"
        self.log_path = folder / "gpu_calls.log"
        self.register_path = folder / "gpu_register.txt"
        self._monkeypatch = monkeypatch

    def use(self, *lines: str) -> "GpuDouble":
        """Sets the scenario: directive lines as the double reads them."""
        text = [f"log {self.log_path}", f"register {self.register_path}", *lines]
        self.scenario_path.write_text("\n".join(text) + "\n")
        self._monkeypatch.setenv("FAKE_NVML_SCENARIO", str(self.scenario_path))
        return self

    def calls(self, pid: int | None = None) -> list[tuple[str, dict, int | None]]:
        """The call log: (name, {key: value}, status or None), optionally for one process."""
        if not self.log_path.exists():
            return []
        out = []
        for line in self.log_path.read_text().splitlines():
            head, _, status = line.partition(" -> ")
            name, *pairs = head.split()
            args = dict(p.split("=", 1) for p in pairs)
            if pid is not None and int(args.get("pid", -1)) != pid:
                continue
            out.append((name, args, int(status) if status else None))
        return out

    def names(self, pid: int | None = None) -> list[str]:
        return [name for name, _, _ in self.calls(pid)]

    def assert_balanced(self, pid: int | None = None) -> None:
        """Every successful initialisation was matched by exactly one shutdown."""
        calls = self.calls(pid)
        inits = sum(1 for n, _, s in calls if n == "nvmlInit_v2" and s == 0)
        shutdowns = sum(1 for n, _, _ in calls if n == "nvmlShutdown")
        assert inits == shutdowns, [n for n, _, _ in calls]


@pytest.fixture
def gpu(tmp_path, monkeypatch):
    """The GPU library test double, loaded in this process, with a fresh scenario."""
    if not (FAKE_DIR / "libnvidia-ml.so.1").exists():
        pytest.fail(f"GPU library test double not built in {FAKE_DIR}; run scripts/test.sh")
    if str(FAKE_DIR) not in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep):
        pytest.fail("the GPU library test double is not on LD_LIBRARY_PATH")
    folder = tmp_path / "gpu"
    folder.mkdir()
    return GpuDouble(folder, monkeypatch)


def run_python(code: str, *, with_double: bool = False, env: dict | None = None,
               timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter, by default with no GPU library reachable."""
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("LD_LIBRARY_PATH", "FAKE_NVML_SCENARIO")}
    if with_double:
        child_env["LD_LIBRARY_PATH"] = str(FAKE_DIR)
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=child_env, timeout=timeout, cwd="/")


def wait_for_more_listings(log_path, cycles: int, cap_seconds: float) -> None:
    """Waits (in a measured child) until the double's call log shows `cycles`
    more process-list queries than now: that many sampling cycles of the
    parent's thread have seen what the child registered."""
    def listings():
        try:
            with open(log_path) as log:
                return log.read().count("nvmlDeviceGetComputeRunningProcesses_v3")
        except FileNotFoundError:
            return 0

    start = listings()
    deadline = time.monotonic() + cap_seconds
    while listings() < start + cycles and time.monotonic() < deadline:
        time.sleep(0.005)

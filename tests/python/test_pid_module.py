"""taskgauge_pid as Python sees it: its functions, their signatures and how
their arguments convert."""
import pydoc

import pytest

import taskgauge_pid

SIGNATURES = {
    "monitor_gpu_util_by_pid": (
        "monitor_gpu_util_by_pid(pid: int, gpu_index: int = 0, num_samples: int = 10, "
        "interval_seconds: float = 0.1) -> dict",
        "Monitor GPU SM Utilization by PID using Enhanced NVML"),
    "run_and_monitor_gpu_on_function": (
        "run_and_monitor_gpu_on_function(target: Callable, gpu_index: int = 0, "
        "interval: float = 0.01) -> dict",
        "Execute a Python function in separate process while monitoring GPU utilization"),
    "list_gpu_processes": (
        "list_gpu_processes(gpu_index: int = 0) -> list",
        "List all processes using GPU"),
}


def test_exactly_three_functions_registered_in_order():
    public = [name for name in vars(taskgauge_pid) if not name.startswith("__")]
    assert public == list(SIGNATURES)
    assert taskgauge_pid.__doc__ is None


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_help_shows_the_signature_then_the_docstring(name):
    signature, docstring = SIGNATURES[name]
    function = getattr(taskgauge_pid, name)
    assert function.__doc__ == f"{signature}\n\n{docstring}\n"
    # pydoc indents the blank line between them up to Python 3.12, not after.
    rendered = "\n".join(line.rstrip() for line in
                         pydoc.plain(pydoc.render_doc(function)).splitlines())
    assert f"{signature}\n\n    {docstring}" in rendered


def returns_42():
    return 42


# Each call must be rejected by argument conversion, before any GPU call.
REJECTED = [
    ("monitor_gpu_util_by_pid", (-1,), {}),
    ("monitor_gpu_util_by_pid", (1234,), {"num_samples": 2.0}),
    ("monitor_gpu_util_by_pid", (4294967296,), {}),
    ("monitor_gpu_util_by_pid", (None,), {}),
    ("monitor_gpu_util_by_pid", ("1",), {}),
    ("monitor_gpu_util_by_pid", (1234,), {"gpu_index": 2**32}),
    ("monitor_gpu_util_by_pid", (1234,), {"interval_seconds": None}),
    ("monitor_gpu_util_by_pid", (1234,), {"interval_seconds": "0.1"}),
    ("monitor_gpu_util_by_pid", (), {}),
    ("monitor_gpu_util_by_pid", (1, 0, 1, 0.1, 5), {}),
    ("monitor_gpu_util_by_pid", (1,), {"samples": 3}),
    ("list_gpu_processes", (None,), {}),
    ("list_gpu_processes", (-1,), {}),
    ("list_gpu_processes", (0.0,), {}),
    ("run_and_monitor_gpu_on_function", (42,), {}),
    ("run_and_monitor_gpu_on_function", (None,), {}),
    ("run_and_monitor_gpu_on_function", (returns_42,), {"gpu_index": -1}),
    ("run_and_monitor_gpu_on_function", (returns_42,), {"interval": "fast"}),
]


@pytest.mark.parametrize("name, args, kwargs", REJECTED)
def test_arguments_that_do_not_convert_raise_type_error_before_any_gpu_call(
        gpu, name, args, kwargs):
    gpu.use("device name=Fake GPU", "process 0 1234 1048576 30")
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(taskgauge_pid, name)(*args, **kwargs)
    assert gpu.calls() == []


class Index:
    """Not an int, but converts to one through __index__."""

    def __index__(self):
        return 1234


@pytest.mark.parametrize("pid, kwargs, expected_pid", [
    (True, {}, 1),
    (Index(), {}, 1234),
    (4294967295, {}, 4294967295),
    (1234, {"interval_seconds": 1}, 1234),
])
def test_accepted_conversions(gpu, pid, kwargs, expected_pid):
    gpu.use("device name=Fake GPU")
    result = taskgauge_pid.monitor_gpu_util_by_pid(pid, num_samples=1, **kwargs)
    assert result["monitored_pid"] == expected_pid
    assert result["error_msg"] == ""


def test_every_argument_can_be_passed_by_keyword(gpu):
    gpu.use("device name=Fake GPU", "device name=Second", "process 1 1234 2097152 40")
    result = taskgauge_pid.monitor_gpu_util_by_pid(
        pid=1234, gpu_index=1, num_samples=1, interval_seconds=0.0)
    assert (result["samples"], result["memory_used_mb"]) == ([40.0], 2)
    assert taskgauge_pid.list_gpu_processes(gpu_index=1)[0]["pid"] == 1234
    run = taskgauge_pid.run_and_monitor_gpu_on_function(target=returns_42, gpu_index=1,
                                                        interval=0)
    assert run["function_result"] == 42

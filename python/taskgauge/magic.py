"""IPython magics: ``%%taskgauge`` measures a cell, ``%taskgauge stmt`` one statement.

Both run the code in the notebook's own process under watch(), so a GPU
context or a large object already in memory stays usable. They print the
summary (its memory line says what the code added above the notebook's
resident size at its start) and, when matplotlib is installed, show the
timeline plot inline; the Measurement is left in the variable
``_taskgauge``. The line magic gives back the statement's value, as
``%time`` does (``y = %taskgauge f(x)``), or with ``-o`` the Measurement,
whose ``result`` is that value; the cell form with ``-o`` gives the
Measurement as the cell's value. A cell with top-level ``await`` is
measured too: in a notebook kernel, whose own loop is busy running the
magic, on an event loop of its own in a helper thread.
"""
from __future__ import annotations

import ast
import asyncio
import io
import re
import threading
from typing import Any

from .launch.api import watch
from .measurement import Measurement

USAGE = """\
%%taskgauge [-i INTERVAL] [--no-plot] [--no-gpu] [-o]   measure the cell below
%taskgauge [-i INTERVAL] [--no-plot] [--no-gpu] [-o] [--] STATEMENT

The summary is printed; with matplotlib the timeline is shown as an image.
The line form returns the statement's value, the cell form nothing; with -o
both return the Measurement instead. The Measurement is stored in
_taskgauge. Write -- before a statement that begins with a dash.
"""

# A word that reads as an option (not a statement such as -x + 1 or -1).
_OPTION = re.compile(r"--?[A-Za-z][\w-]*")


def _parse(line: str) -> tuple[dict[str, Any], str]:
    """Options first, then the statement (which may itself hold dashes)."""
    words = line.split()
    options: dict[str, Any] = {"interval": 0.1, "plot": True, "gpu": True, "output": False}
    i = 0
    while i < len(words) and words[i].startswith("-"):
        word = words[i]
        if word in ("-i", "--interval"):
            if i + 1 >= len(words):
                raise ValueError(f"{word} needs a number of seconds\n\n{USAGE}")
            try:
                options["interval"] = float(words[i + 1])
            except ValueError:
                raise ValueError(f"{word} needs a number of seconds, got {words[i + 1]!r}"
                                 f"\n\n{USAGE}") from None
            i += 2
        elif word == "--no-plot":
            options["plot"] = False
            i += 1
        elif word == "--no-gpu":
            options["gpu"] = False
            i += 1
        elif word in ("-o", "--output"):
            options["output"] = True
            i += 1
        elif word == "--":
            i += 1
            break
        elif _OPTION.fullmatch(word):
            raise ValueError(f"unknown option {word}\n\n{USAGE}")
        else:
            break
    # Keep the statement's own spacing: cut the option words off the front.
    rest = line.lstrip()
    for word in words[:i]:
        rest = rest[len(word):].lstrip() if rest.startswith(word) else rest
    return options, rest


def _show(m: Measurement, plot: bool) -> None:
    print(m.summary())
    if not plot:
        return
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    from IPython.display import Image, display
    buffer = io.BytesIO()
    fig = m.plot()
    fig.savefig(buffer, format="png")
    display(Image(data=buffer.getvalue(), format="png"))  # type: ignore[no-untyped-call]


def _evaluate(shell: Any, statement: str) -> Any:
    """Runs one statement as %time does: IPython's own syntax transformed, an
    expression evaluated for its value, anything else executed (value None)."""
    tree = shell.transform_ast(shell.compile.ast_parse(shell.transform_cell(statement)))
    namespace = shell.user_ns
    if len(tree.body) == 1 and isinstance(tree.body[0], ast.Expr):
        code = shell.compile(ast.Expression(tree.body[0].value), "<taskgauge>", "eval")
        return eval(code, namespace)
    exec(shell.compile(tree, "<taskgauge>", "exec"), namespace)
    return None


def _run_async_cell(shell: Any, code: str) -> Any:
    """Runs a cell that awaits at its top level, as IPython runs one, on an
    event loop of its own in a helper thread: in a notebook kernel the
    kernel's loop is running this magic and cannot also run the cell (IPython's
    own runner stops with "This event loop is already running"). The magic
    waits for the cell; an interrupt cancels it. What an earlier cell tied to
    the kernel's loop (a task, a queue) cannot be awaited on this one."""
    transformed = shell.transform_cell(code)
    loop = asyncio.new_event_loop()
    outcome: dict[str, Any] = {}

    def run() -> None:
        asyncio.set_event_loop(loop)
        try:
            outcome["task"] = loop.create_task(shell.run_cell_async(
                code, store_history=False, transformed_cell=transformed,
                preprocessing_exc_tuple=None))
            outcome["result"] = loop.run_until_complete(outcome["task"])
        except BaseException as error:  # noqa: BLE001 - handed to the waiting thread
            outcome["error"] = error
        finally:
            loop.close()

    helper = threading.Thread(target=run, name="taskgauge-async-cell")
    helper.start()
    try:
        while helper.is_alive():
            helper.join(0.05)
    except KeyboardInterrupt:
        if "task" in outcome:
            loop.call_soon_threadsafe(outcome["task"].cancel)
        helper.join()
        raise
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def _loop_running() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _run_cell(shell: Any, code: str) -> Any:
    """The cell's ExecutionResult, run as IPython runs a cell of its own."""
    # Running a cell ends with IPython forgetting the result it records the
    # running cell's value in: the magic's own cell (its value is the
    # Measurement with -o) keeps it.
    outer = shell.displayhook.exec_result
    try:
        if _loop_running():
            try:
                transformed = shell.transform_cell(code)
            except Exception:  # noqa: BLE001 - run_cell shows the cell's own error
                transformed = None
            if transformed is not None and shell.should_run_async(
                    code, transformed_cell=transformed, preprocessing_exc_tuple=None):
                return _run_async_cell(shell, code)
        return shell.run_cell(code, store_history=False)
    finally:
        shell.displayhook.exec_result = outer


def taskgauge_magic(line: str, cell: str | None = None) -> Any:
    """Runs the cell (or the statement after the options) under watch() and reports."""
    from IPython import get_ipython
    shell = get_ipython()
    options, statement = _parse(line)
    if cell is not None and statement.strip():
        raise ValueError(f"%%taskgauge takes only options on its line, not {statement!r}"
                         f"\n\n{USAGE}")
    code = cell if cell is not None else statement
    if not code.strip():
        raise ValueError(f"nothing to measure\n\n{USAGE}")
    watcher = watch(interval=options["interval"], gpu=options["gpu"])
    m = watcher.__enter__()
    try:
        if cell is not None:
            outcome = _run_cell(shell, code)
            value = outcome.result
            # run_cell shows and swallows the cell's exception; handing it
            # to the watcher records it in the Measurement, as a raising
            # block would.
            error = outcome.error_in_exec
        else:
            value = _evaluate(shell, code)
            error = None
    except BaseException as raised:
        # The statement's exception: recorded, shown with the figures, then
        # raised on to the shell as %time does.
        watcher.__exit__(type(raised), raised, raised.__traceback__)
        shell.user_ns["_taskgauge"] = m
        _show(m, False)
        raise
    watcher.__exit__(type(error) if error is not None else None, error, None)
    if error is None:
        m._set_value(value)
    shell.user_ns["_taskgauge"] = m
    _show(m, options["plot"])
    if options["output"]:
        return m
    return None if cell is not None else value


def register(ipython: Any) -> None:
    """Adds %taskgauge and %%taskgauge to a running IPython shell."""
    ipython.register_magic_function(taskgauge_magic, magic_kind="line_cell",
                                    magic_name="taskgauge")

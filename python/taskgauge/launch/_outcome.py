"""How a measured call's outcome travels from the child back to the caller.

The child hands back one byte string: a one-byte tag, then a pickle. The tag
lets the caller tell a value from an error without unpickling a large value,
and an error is a plain dict of texts (standard pickle) so it always reads
back, even when the exception's own class cannot be rebuilt in the caller.
"""
from __future__ import annotations

import pickle
import sys
import traceback
from dataclasses import dataclass
from typing import Any, Callable

VALUE_TAG = b"V"
ERROR_TAG = b"E"

# Return values whose pickle never holds a reference to code.
_PLAIN_TYPES = frozenset({type(None), bool, int, float, complex, str, bytes})

# Python's own status for an uncaught exception.
EXIT_EXCEPTION = 1
# Used only when even the error report could not be built (say, memory ran
# out while formatting it): EX_SOFTWARE, so it differs from a plain failure.
EXIT_INTERNAL = 70


@dataclass(frozen=True)
class ErrorInfo:
    """What is known about an exception that ended a measured call."""

    type_name: str
    message: str
    traceback: str
    exit_code: int | None
    exception: BaseException | None = None


def _exit_code_of(exc: SystemExit) -> int:
    """The status the interpreter itself would exit with for this SystemExit."""
    code = exc.code
    if code is None:
        return 0
    if isinstance(code, bool):
        return int(code)
    if isinstance(code, int):
        return code & 0xFF
    return 1


def _error_bytes(exc: BaseException, exit_code: int) -> bytes:
    text = "".join(traceback.format_exception(exc))
    try:
        import cloudpickle  # type: ignore[import-untyped]
        exc_bytes: bytes | None = cloudpickle.dumps(exc)
    except BaseException:
        # Exceptions holding locks, sockets or frames do not pickle; the
        # texts still tell the whole story.
        exc_bytes = None
    info = {
        "type": type(exc).__qualname__,
        "module": type(exc).__module__,
        "message": str(exc),
        "traceback": text,
        "exit_code": exit_code,
        "exception": exc_bytes,
    }
    return ERROR_TAG + pickle.dumps(info, protocol=pickle.HIGHEST_PROTOCOL)


def _flush_std_streams() -> None:
    # The measured child may end with _exit, which skips the interpreter's
    # own flush: text the call printed would otherwise be lost.
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except BaseException:
            pass


def _drop_own_frame(exc: BaseException) -> None:
    # The traceback should start in the user's code, as it does when Python
    # runs a script: the frame of the call below is ours, not theirs.
    tb = exc.__traceback__
    if tb is not None and tb.tb_frame.f_code is capture.__code__:
        exc.__traceback__ = tb.tb_next


def capture(fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any],
            started: Callable[[], None] | None = None) -> tuple[bytes, int]:
    """Calls fn(*args, **kwargs) and returns (outcome bytes, exit code);
    started(), when given, just before fn (the launch's end).

    Never raises: any exception, SystemExit and KeyboardInterrupt included,
    becomes an error outcome. SystemExit with status 0 counts as success
    with the value None, as it does for a Python program.
    """
    try:
        try:
            if started is not None:
                started()
            value = fn(*args, **kwargs)
        except SystemExit as exc:
            _drop_own_frame(exc)
            code = _exit_code_of(exc)
            if code == 0:
                value = None
            else:
                return _error_bytes(exc, code), code
        except BaseException as exc:
            _drop_own_frame(exc)
            return _error_bytes(exc, EXIT_EXCEPTION), EXIT_EXCEPTION
        try:
            if type(value) in _PLAIN_TYPES:
                # The same bytes cloudpickle writes for these, without the
                # Python-level pickler: in a forked child each object that
                # code touches costs a copied page.
                return VALUE_TAG + pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL), 0
            import cloudpickle
            return VALUE_TAG + cloudpickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL), 0
        except BaseException as exc:
            wrapped = TypeError(f"the return value of type {type(value).__qualname__} "
                                f"could not be pickled: {exc}")
            wrapped.__cause__ = exc
            return _error_bytes(wrapped, EXIT_EXCEPTION), EXIT_EXCEPTION
    except BaseException:
        return b"", EXIT_INTERNAL
    finally:
        _flush_std_streams()


def capture_and_end(fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any],
                    started: Callable[[], None] | None = None) -> tuple[bytes, int]:
    """capture() in a measured child, which then ends the fork servers the
    call started: they are members of the child's tree and would otherwise
    outlive the call until they were stopped (or, with wait="tree", forever)."""
    try:
        return capture(fn, args, kwargs, started)
    finally:
        server = sys.modules.get("taskgauge.launch._forkserver")
        if server is not None:
            server.close_servers()


def error_from_exception(exc: BaseException, exit_code: int | None = None) -> ErrorInfo:
    """The record of an exception raised in this process (for watch())."""
    return ErrorInfo(type(exc).__qualname__, str(exc),
                     "".join(traceback.format_exception(exc)), exit_code, exc)


def is_error(data: bytes | None) -> bool:
    return bool(data) and data[:1] == ERROR_TAG  # type: ignore[index]


def is_value(data: bytes | None) -> bool:
    return bool(data) and data[:1] == VALUE_TAG  # type: ignore[index]


def read_error(data: bytes) -> ErrorInfo:
    """Decodes an error outcome; the exception object only if it rebuilds here."""
    info = pickle.loads(data[1:])
    exception: BaseException | None = None
    if info.get("exception") is not None:
        try:
            exception = pickle.loads(info["exception"])
        except Exception:
            exception = None
    return ErrorInfo(info["type"], info["message"], info["traceback"],
                     info.get("exit_code"), exception)


def read_value(data: bytes) -> Any:
    return pickle.loads(memoryview(data)[1:])

"""The child side of run(start="spawn"): a fresh interpreter runs one call.

The engine starts ``python -c "...; from taskgauge._spawn import main; main()"``
with the payload on descriptor 3 (a memory file) and a pipe on descriptor 4
whose bytes become the caller's result. The words after the program name
the standard streams that go through a pipe to the caller (_streams). The
payload is a standard pickle of (the caller's sys.path, source lines for its
tracebacks, the call cloudpickled), so the path is in place before anything
of the caller's is unpickled.
"""
from __future__ import annotations

import os
import pickle
import sys
from typing import Any

from . import _outcome, _pickling, _streams

PAYLOAD_FD = 3
OUTCOME_FD = 4


def _read_payload() -> bytes:
    # The memory file was written by the caller, so its offset sits at the
    # end; pread from 0 reads it whatever the offset.
    chunks = []
    offset = 0
    while True:
        chunk = os.pread(PAYLOAD_FD, 1 << 20, offset)
        if not chunk:
            break
        chunks.append(chunk)
        offset += len(chunk)
    os.close(PAYLOAD_FD)
    return b"".join(chunks)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def load_call(payload: bytes) -> tuple[Any, tuple[Any, ...], dict[str, Any]]:
    """(fn, args, kwargs) from a payload, with the caller's path and source lines in place."""
    path, sources, call = pickle.loads(payload)
    sys.path[:] = list(path) + [p for p in sys.path if p not in path]
    _pickling.keep_sources(sources)
    import cloudpickle  # type: ignore[import-untyped]
    fn, args, kwargs = cloudpickle.loads(call)
    return fn, args, kwargs


def main() -> None:
    """Runs the call from descriptor 3, writes its outcome to descriptor 4, exits with its status."""
    piped = sys.argv[1:]
    # The call sees the command line a spawned call always had.
    del sys.argv[1:]
    if piped:
        _streams.rebind_streams([name in piped for name in ("stdout", "stderr")])
    try:
        fn, args, kwargs = load_call(_read_payload())
    except BaseException as error:
        data = _outcome._error_bytes(error, _outcome.EXIT_EXCEPTION)
        _write_all(OUTCOME_FD, data)
        os.close(OUTCOME_FD)
        sys.exit(_outcome.EXIT_EXCEPTION)
    data, code = _outcome.capture_and_end(fn, args, kwargs)
    try:
        _write_all(OUTCOME_FD, data)
        os.close(OUTCOME_FD)
    except OSError:
        # The caller went away (or stopped reading at its time-out); the
        # status still tells what happened.
        pass
    sys.exit(code)

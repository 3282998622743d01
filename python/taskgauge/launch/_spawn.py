"""The child side of run(start="spawn"): a fresh interpreter runs one call.

The engine starts ``python -c "...; from taskgauge.launch._spawn import main; main()"``
with the call on descriptor 3 (the caller's memory file, _pickling) and a
pipe on descriptor 4 whose bytes become the caller's result. The words after
the program name the standard streams that go through a pipe to the caller
(_streams). The caller's sys.path is in place before anything of the
caller's is unpickled.
"""
from __future__ import annotations

import os
import sys

from . import _outcome, _pickling, _streams

PAYLOAD_FD = 3
OUTCOME_FD = 4


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def main() -> None:
    """Runs the call from descriptor 3, writes its outcome to descriptor 4, exits with its status."""
    piped = sys.argv[1:]
    # The call sees the command line a spawned call always had.
    del sys.argv[1:]
    if piped:
        _streams.rebind_streams([name in piped for name in ("stdout", "stderr")])
    try:
        fn, args, kwargs = _pickling.load_call(PAYLOAD_FD)
    except BaseException as error:
        os.close(PAYLOAD_FD)
        data = _outcome._error_bytes(error, _outcome.EXIT_EXCEPTION)
        _write_all(OUTCOME_FD, data)
        os.close(OUTCOME_FD)
        sys.exit(_outcome.EXIT_EXCEPTION)
    data, code = _outcome.capture_and_end(fn, args, kwargs,
                                          lambda: _pickling.mark_started(PAYLOAD_FD))
    try:
        _write_all(OUTCOME_FD, data)
        os.close(OUTCOME_FD)
    except OSError:
        # The caller went away (or stopped reading at its time-out); the
        # status still tells what happened.
        pass
    sys.exit(code)

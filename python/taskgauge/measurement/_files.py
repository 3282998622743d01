"""The files taskgauge reads and writes.

Every JSON file taskgauge reads (`compare`'s results, pytest's
`--taskgauge-baseline`) comes through read_json(), and every figure in it
through number(): a file is outside input, so a fifo, a device, a file of
gigabytes, nesting a million levels deep, NaN or Infinity, or a figure that
is a string, a list or out of range, each gets one line saying which file
and what is wrong with it (BadData), never a traceback, a hang or a figure
taken on trust.

Every file taskgauge writes goes through write_text() or write_bytes(): the
text goes to a temporary file beside the target, which is renamed over it
once it is whole, so a failed write (a full disk) leaves the target as it
was and no half file.
"""
from __future__ import annotations

import json
import math
import os
import secrets
import stat
from typing import Any

# Far above any result taskgauge writes (a day sampled every 0.1 s is about
# 60 MB of JSON), and far below what parsing it would take to exhaust memory.
MAX_JSON_BYTES = 256 * 1024 * 1024

# The kernel's counters are 64-bit: no figure of bytes, seconds or counts
# exceeds this.
LARGEST_FIGURE = 2 ** 63 - 1


class BadData(ValueError):
    """A file or a value taskgauge cannot use; the message is one line saying why."""


class _NotFinite(ValueError):
    pass


def _refuse_constant(name: str) -> Any:
    raise _NotFinite(name)


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise _NotFinite(text)
    return value


def read_json(path: str | os.PathLike[str]) -> Any:
    """The JSON value in a regular file of at most MAX_JSON_BYTES of UTF-8 text.

    Raises BadData naming the file for anything else: not a regular file
    (opened without blocking, so a fifo does not hang the reader), too
    large, not UTF-8, not JSON, nested too deeply to parse, or holding NaN,
    Infinity or a number beyond a double's range (1e309), which strict JSON
    has no place for.
    """
    name = os.fsdecode(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise BadData(f"{name}: {error.strerror or error}") from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = ("a folder" if stat.S_ISDIR(mode) else "a fifo" if stat.S_ISFIFO(mode)
                    else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode)
                    else "a socket" if stat.S_ISSOCK(mode) else "not a regular file")
            raise BadData(f"{name}: is {kind}, not a file of JSON" if kind.startswith("a ")
                          else f"{name}: {kind}")
        chunks, size = [], 0
        while size <= MAX_JSON_BYTES:
            chunk = os.read(fd, min(1 << 20, MAX_JSON_BYTES + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as error:
        raise BadData(f"{name}: {error.strerror or error}") from None
    finally:
        os.close(fd)
    if size > MAX_JSON_BYTES:
        raise BadData(f"{name}: larger than {MAX_JSON_BYTES >> 20} MiB, more than any "
                      "result taskgauge writes")
    raw = b"".join(chunks)
    del chunks
    try:
        return _parse(raw, name)
    except MemoryError:
        raise BadData(f"{name}: too large to read into memory") from None


def _parse(raw: bytes, name: str) -> Any:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise BadData(f"{name}: not a JSON file (not UTF-8 text: byte "
                      f"0x{raw[error.start]:02x} at offset {error.start})") from None
    try:
        return json.loads(text, parse_constant=_refuse_constant, parse_float=_finite_float)
    except _NotFinite as error:
        raise BadData(f"{name}: holds the number {error}, which is not finite "
                      "(strict JSON has no NaN or Infinity)") from None
    except RecursionError:
        raise BadData(f"{name}: not a taskgauge result (nested too deeply to read)") from None
    except json.JSONDecodeError as error:
        raise BadData(f"{name}: not a JSON file ({error.msg} at line {error.lineno} "
                      f"column {error.colno})") from None
    except ValueError as error:  # an integer of more digits than Python converts
        raise BadData(f"{name}: not a JSON file ({error})") from None


def kind_of(value: Any) -> str:
    """What a JSON value is, as a message names it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    return {str: "a string", list: "a list", dict: "an object", int: "a number",
            float: "a number"}.get(type(value), type(value).__name__)


def number(value: Any, what: str, *, integer: bool = False, signed: bool = False,
           optional: bool = True) -> Any:
    """value when it is a figure: a number (an integer where ``integer``),
    finite, 0 or more (any sign where ``signed``: a difference of two
    readings) and at most LARGEST_FIGURE in size; None when ``optional`` and
    it is None. Else BadData saying what ``what`` is instead."""
    if value is None:
        if optional:
            return None
        raise BadData(f"{what} is null, not a number")
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadData(f"{what} is {kind_of(value)}, not a number")
    if integer and not isinstance(value, int):
        raise BadData(f"{what} is {value!r}, not a whole number")
    if isinstance(value, float) and not math.isfinite(value):
        raise BadData(f"{what} is {value!r}, not a finite number")
    if value < 0 and not signed:
        raise BadData(f"{what} is negative ({value!r})")
    if abs(value) > LARGEST_FIGURE:
        raise BadData(f"{what} is out of range ({_short(value)})")
    return value


def text(value: Any, what: str, *, optional: bool = True) -> Any:
    """value when it is a string (or None where ``optional``), else BadData."""
    if isinstance(value, str) or (value is None and optional):
        return value
    raise BadData(f"{what} is {kind_of(value)}, not a string")


def _short(value: int | float) -> str:
    shown = repr(value)
    return shown if len(shown) <= 24 else f"{shown[:10]}... ({len(shown)} digits)"


# ------------------------------------------------------------------ writing

def cannot_write(path: str | os.PathLike[str]) -> str | None:
    """Why path cannot be written (None when it can), checked before work
    whose result would otherwise be thrown away at the end."""
    name = os.fsdecode(path)
    try:
        mode: int | None = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as error:
        return error.strerror or str(error)
    if mode is not None and stat.S_ISDIR(mode):
        return "is a folder"
    if mode is not None and not os.access(path, os.W_OK):
        return "Permission denied"
    if mode is not None and not stat.S_ISREG(mode):
        return None
    folder = os.path.dirname(os.path.realpath(name)) or "."
    if not os.path.isdir(folder):
        return f"no folder {folder}"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"cannot write into {folder}"
    return None


def write_text(path: str | os.PathLike[str], text: str) -> None:
    """Writes text as UTF-8, whole or not at all (see write_bytes). A lone
    surrogate (a name os.fsdecode could not decode) is written as its
    escape, \\udc80, so the write never fails on what the text holds."""
    write_bytes(path, text.encode("utf-8", "backslashreplace"))


def write_bytes(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes data to path through a temporary file beside it, renamed over
    it when whole: a failed write raises its OSError and leaves the target
    as it was. A target that exists and is no regular file (/dev/stdout, a
    fifo, a device) is written in place; a symbolic link keeps pointing
    where it did, at the new file."""
    name = os.fsdecode(path)
    try:
        mode: int | None = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise IsADirectoryError(21, "Is a directory", name)
    if mode is not None and not os.access(path, os.W_OK):
        # Refused as open() would refuse it: the rename below would not ask.
        raise PermissionError(13, "Permission denied", name)
    if mode is not None and not stat.S_ISREG(mode):
        with open(path, "wb") as out:
            out.write(data)
        return
    target = os.path.realpath(name)
    folder, base = os.path.split(target)
    while True:
        temporary = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.part")
        try:
            # Created as open() creates a file (0666 less the umask); an
            # existing target's own mode is kept below.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as error:
            raise _naming(error, name) from None
    try:
        try:
            if mode is not None:
                os.fchmod(fd, stat.S_IMODE(mode))
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(temporary, target)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise _naming(error, name) from None
        raise


def _naming(error: OSError, name: str) -> OSError:
    """The error as the caller's own path would have raised it (the temporary
    file's name means nothing to the caller)."""
    return OSError(error.errno, error.strerror or str(error), name)

"""Program text for tests whose work forks copies of a process that holds
300 MiB: a fresh interpreter or a pytester session runs it."""

# Each page written, so the 300 MiB are resident and each fork copies them.
HOLDS_300_MIB = """
HELD = bytearray(300 << 20)
HELD[::4096] = b"\\1" * len(range(0, 300 << 20, 4096))
"""

# What a pool's workers run: one that adds nothing of its own, one that
# writes `mib` MiB and holds it long enough for samples at the peak.
POOL_FUNCTIONS = """
import time

def square(x):
    time.sleep(0.05)
    return x * x

def allocate(mib):
    block = bytearray(mib << 20)
    block[::4096] = b"\\1" * len(range(0, mib << 20, 4096))
    time.sleep(0.5)
    return len(block)
"""

"""taskgauge.watch: measure a block of this very process, nothing forked.

The way to measure code that holds a GPU context or objects that cannot be
copied: as a context manager around a block, or as a decorator on a function.

    python3 examples/watch_block.py
"""
import mmap

import taskgauge

MiB = 1024 * 1024


def allocate(mib: int) -> int:
    block = mmap.mmap(-1, mib * MiB)
    block[::4096] = b"x" * (mib * MiB // 4096)   # touch every page: now resident
    total = sum(i * i for i in range(2 * 10**6))
    block.close()
    return total


with taskgauge.watch(interval=0.02) as m:
    allocate(150)
print(m.summary())
print(f"the block raised RSS by {(max(m.timeline.rss_bytes) - m.timeline.rss_bytes[0]) / MiB:.0f} MiB")


@taskgauge.watch(interval=0.02)
def step(mib: int) -> int:
    return allocate(mib)


for size in (50, 100):
    step(size)
    last = step.last_measurement  # type: ignore[attr-defined]
    print(f"step({size}): {last.wall_seconds:.2f} s, peak {last.peak_rss_bytes / MiB:.0f} MiB")

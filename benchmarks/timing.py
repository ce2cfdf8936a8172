"""Median wall time of repeated calls, for the benchmark scripts."""

import statistics
import time


def median_time(fn, repeats):
    """Median seconds of `repeats` calls of fn()."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)

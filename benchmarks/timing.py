"""Timing helpers for the benchmark scripts: median wall time of repeated calls, and interleaved
CPU-time medians of several candidates."""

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


def interleaved_cpu(candidates, rounds):
    """Median CPU time (ns) per unit of each candidate, `candidates` mapping a name to (run, units):
    run() does `units` units of work. The candidates run round after round, each once per round,
    timed as CPU time of the calling thread (time.thread_time)."""
    times = {name: [] for name in candidates}
    for _ in range(rounds):
        for name, (run, units) in candidates.items():
            t0 = time.thread_time()
            run()
            times[name].append((time.thread_time() - t0) / units * 1e9)
    return {name: statistics.median(v) for name, v in times.items()}

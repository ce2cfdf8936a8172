"""Process-parallel map for the generator: the order of the results is the order of the items,
so the output does not depend on the number of workers."""

from __future__ import annotations


def parallel_map(fn, items: list, workers: int, chunksize: int = 2) -> list:
    if workers > 1:
        from multiprocessing import Pool

        with Pool(workers) as pool:
            return pool.map(fn, items, chunksize=chunksize)
    return [fn(item) for item in items]

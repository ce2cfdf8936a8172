"""Import cost of umbra_core: wall time and resident-memory growth over a bare interpreter start,
and the size of the extension file."""

import os
import statistics
import subprocess
import sys
import time

PROBE = """
import sys
def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
before = rss_kib()
{statement}
print(rss_kib() - before)
"""


def run(statement):
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", PROBE.format(statement=statement)], check=True,
                         capture_output=True, text=True).stdout
    return time.perf_counter() - t0, int(out)


def main(repeats=21):
    bare = [run("pass") for _ in range(repeats)]
    loaded = [run("import umbra_core") for _ in range(repeats)]
    dt = statistics.median(t for t, _ in loaded) - statistics.median(t for t, _ in bare)
    rss = statistics.median(r for _, r in loaded) - statistics.median(r for _, r in bare)
    import umbra_core

    size = os.path.getsize(umbra_core.__file__)
    print(f"import adds {dt * 1e3:.1f} ms (target < 30 ms: ratio {dt * 1e3 / 30:.2f})")
    print(f"import adds {rss / 1024:.2f} MiB resident (target < 10 MiB: ratio {rss / 1024 / 10:.2f})")
    print(f"extension file {size / 2**20:.2f} MiB ({os.path.basename(umbra_core.__file__)})")


if __name__ == "__main__":
    main()

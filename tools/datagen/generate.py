"""Regenerate the module's compiled-in tables in data/ from the raw nuclear-data inputs.

    python tools/datagen/generate.py [--inputs DIR] [--check]

DIR defaults to the nuclear-data folder beside the repository (../shared/nuclear-data). Every
output is a pure function of the inputs: running the generator again on the same inputs rewrites
identical bytes. With --check nothing is written; the exit status is 1 when a committed file
differs from what the generator would write.
"""

from __future__ import annotations

import argparse
import hashlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import nuclides  # noqa: E402

REPO = HERE.parent.parent
DEFAULT_INPUTS = REPO.parent / "shared" / "nuclear-data"

MANIFEST_HEADER = ("table", "key", "source", "library", "format", "temperature_K", "points",
                   "input_sha256", "substitution")


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def generate(inputs: Path) -> dict[str, bytes]:
    """All generated files, relative path -> content."""
    files: dict[str, bytes] = {}
    manifest: list[tuple] = []

    masses, abundances = nuclides.build(inputs)
    files["data/nuclide_tables.inc"] = nuclides.render(masses, abundances).encode()
    manifest.append(("ATOMIC_MASSES", "*", nuclides.AME_FILE, "AME2020", "AME mass table (text)", "-",
                     len(masses), sha256(inputs / nuclides.AME_FILE), "-"))
    manifest.append(("NATURAL_ABUNDANCES", "*", nuclides.ABUNDANCE_FILE, "NIST AWIC",
                     "TSV atom fractions", "-", sum(len(r) for _, r in abundances),
                     sha256(inputs / nuclides.ABUNDANCE_FILE), "Pa left out"))

    lines = ["\t".join(MANIFEST_HEADER)]
    lines += ["\t".join(str(v) for v in row) for row in manifest]
    files["data/MANIFEST.tsv"] = ("\n".join(lines) + "\n").encode()
    return files


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", type=Path, default=DEFAULT_INPUTS,
                        help="folder of raw nuclear-data inputs (default: %(default)s)")
    parser.add_argument("--check", action="store_true",
                        help="compare with the committed files instead of writing them")
    args = parser.parse_args(argv)
    if not args.inputs.is_dir():
        print(f"inputs folder not found: {args.inputs}", file=sys.stderr)
        return 2
    files = generate(args.inputs)
    stale = []
    for rel, content in files.items():
        target = REPO / rel
        if args.check:
            if not target.is_file() or target.read_bytes() != content:
                stale.append(rel)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            if not target.is_file() or target.read_bytes() != content:
                target.write_bytes(content)
                print(f"wrote {rel}")
    if stale:
        print("generated files differ from the generator's output: " + ", ".join(stale), file=sys.stderr)
        return 1
    if args.check:
        print(f"{len(files)} generated files match the generator")
    return 0


if __name__ == "__main__":
    sys.exit(main())

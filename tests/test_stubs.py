"""The shipped type stubs agree with the built module (mypy's stubtest)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_stubtest(tmp_path):
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=str(ROOT))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "umbra_core"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr

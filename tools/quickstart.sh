#!/usr/bin/env bash
# Builds and installs umbra_core into .venv, then runs the quick-start example.
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
"$VPY" -m pip install --quiet --disable-pip-version-check .
"$VPY" examples/quickstart.py

#!/usr/bin/env bash
# Runs a test program as a developer with another Python would: that Python
# first on PATH (as a version manager's shim puts it there), its PYTHONHOME
# and PYTHONPATH set. That Python has none of the development backend's
# packages; the backend the program starts must run all the same.
#
#   with_foreign_python.sh <program> [arguments...]
set -euo pipefail
other=$(mktemp -d "${TMPDIR:-/tmp}/tl-other-python.XXXXXX")
trap 'rm -rf "$other"' EXIT
# A virtual environment's layout: its own python3, no system packages.
mkdir -p "$other/bin" "$other/lib"
ln -s /usr/bin/python3 "$other/bin/python3"
printf 'home = /usr/bin\ninclude-system-site-packages = false\n' >"$other/pyvenv.cfg"
PATH="$other/bin:$PATH" PYTHONHOME="$other" PYTHONPATH="$other/lib" "$@"

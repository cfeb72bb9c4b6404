#!/usr/bin/env bash
# Configures (once) and builds every native module in place beside its source.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
mkdir -p build
# one build at a time in this tree (helpers and editors may start builds concurrently)
exec 9>build/.lock
flock 9
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
cmake --build build

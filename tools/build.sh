#!/usr/bin/env bash
# tools/build.sh: configures (once) and builds every native module in place beside its source,
# against the main environment's torch (.venv).
# tools/build.sh serving: builds the modules that the serving environment loads (tools/serving-modules.txt)
# against its torch (.venv-serving) into build/serving/site, with their own objects and precompiled
# header; put that tree first on sys.path to import them.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
case "${1:-main}" in
  main)
    dir=build
    options=(-DPython_EXECUTABLE="$PWD/.venv/bin/python")
    ;;
  serving)
    dir=build/serving
    options=(-DPython_EXECUTABLE="$PWD/.venv-serving/bin/python" -DPLIXA_SITE_DIR="$PWD/build/serving/site"
             -DPLIXA_MODULES_FILE="$PWD/tools/serving-modules.txt")
    ;;
  *)
    echo "usage: $0 [main|serving]" >&2
    exit 2
    ;;
esac
mkdir -p "$dir"
# one build at a time in this tree (helpers and editors may start builds concurrently)
exec 9>"$dir/.lock"
flock 9
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
fi
cmake --build "$dir"

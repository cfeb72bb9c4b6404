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
    dir=build venv=.venv
    options=()
    ;;
  serving)
    dir=build/serving venv=.venv-serving
    options=(-DPLIXA_SITE_DIR="$PWD/build/serving/site" -DPLIXA_MODULES_FILE="$PWD/tools/serving-modules.txt")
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
# The modules compile against the environment's torch headers, which keep their wheel's file dates: a
# newer torch can look older than the objects and leave them as they are. So an environment synced from
# another lock (tools/setup.sh's stamp) configures and builds anew; ccache keeps that cheap.
stamp="$dir/.environment.sha256"
want="$(cat "$venv/.requirements.sha256" 2>/dev/null || echo unknown)"
fresh=()
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  rm -f "$dir/CMakeCache.txt"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PWD/$venv/bin/python" \
    "${options[@]}" >/dev/null
  fresh=(--clean-first)
fi
cmake --build "$dir" "${fresh[@]}"
echo "$want" > "$stamp"

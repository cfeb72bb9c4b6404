#!/usr/bin/env bash
# Creates .venv from requirements.lock and .venv-serving from requirements-serving.lock (PyPI only),
# and installs the build tools it lacks.
# A second run with nothing changed returns in about a second; a fresh clone on the same machine
# reuses uv's and ccache's caches instead of downloading again.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v ccache >/dev/null || missing+=(ccache)
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null \
      || echo "setup: could not install ${missing[*]}; building without them where possible"
  else
    echo "setup: missing ${missing[*]} (install them for a faster build)"
  fi
fi

PY="${PYTHON:-python3}"

# make_env DIR LOCK: DIR holds exactly LOCK's packages; a lock unchanged since the last sync costs nothing.
make_env() {
  local dir="$1" lock="$2"
  if [ ! -x "$dir/bin/python" ]; then
    "$PY" -m venv "$dir"
  fi
  local stamp="$dir/.requirements.sha256" want
  want="$(sha256sum "$lock" | cut -d' ' -f1)"
  if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
    if [ ! -x "$dir/bin/uv" ]; then
      "$dir/bin/python" -m pip --version >/dev/null 2>&1 || "$dir/bin/python" -m ensurepip -q
      "$dir/bin/python" -m pip install -q --disable-pip-version-check "$(grep -E '^uv==' "$lock")"
    fi
    "$dir/bin/uv" pip sync -q --python "$dir/bin/python" "$lock"
    echo "$want" > "$stamp"
  fi
}

make_env .venv requirements.lock
# vLLM and the HQQ library, for the int4 serving method and its tests only.
make_env .venv-serving requirements-serving.lock

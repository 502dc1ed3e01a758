#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Velunor need; only the
# missing ones are fetched. Needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libxext-dev libxss-dev
  libpng-dev libspng-dev libdeflate-dev zlib1g-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  pybind11-dev python3-dev python3-venv python3-pip
  python3-flask python3-pil python3-pytest
  xvfb xdotool x11-utils
)
if [[ "${1:-}" == "--test" ]]; then
  # clang with its libFuzzer and sanitizer runtimes for the fuzz targets (scripts/fuzz.sh).
  packages+=(chromium nodejs npm clang-tidy python3-gunicorn clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from elsewhere on a developer machine; a working npm is enough.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]} == 0)); then exit 0; fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

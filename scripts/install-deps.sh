#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the program needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ make
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavfilter-dev libavdevice-dev libavutil-dev
  libswresample-dev libswscale-dev
  libsdl1.2-dev libsoundtouch-dev
  zlib1g-dev qt6-base-dev libpugixml-dev libasound2-dev
  ffmpeg libtag1-dev python3 python3-mutagen flac wavpack
  locales
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests of numbers read in the user's locale need one whose decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qiE '^de_DE\.utf-?8$'; then
  if ! grep -qE '^de_DE\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

#!/bin/sh
# Installs the Debian packages Kvorane needs to build, test, demo and benchmark.
# Only missing packages are installed, so a second run costs a few dpkg queries.
set -e

PKGS="build-essential cmake pkg-config bison libasound2-dev libgtest-dev googletest \
clang libclang-rt-14-dev clang-format \
flac mpg321 ffmpeg vorbis-tools sox libsndfile1-dev libebur128-dev libsamplerate0-dev \
timgm6mb-soundfont fluid-soundfont-gm musescore-general-soundfont-small fluidr3mono-gm-soundfont freepats \
fluidsynth timidity abcmidi time \
libcairo2-dev chromium vim"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing

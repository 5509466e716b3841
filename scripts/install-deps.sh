#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Brindova.
# Idempotent: runs apt-get only for packages that are missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # the linker of every build; the fuzz targets (scripts/fuzz-build.sh); the
  # coroutine check of the test suite (clang-query, scripts/coroutine-check/)
  lld clang-14 lld-14 libclang-rt-14-dev libfuzzer-14-dev clang-tools-14 python3
  # Qt 6
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6opengl6-dev
  qt6-svg-dev libqt6svg6 qt6-pdf-dev qt6-speech-dev qt6-speech-flite-plugin
  qt6-speech-speechd-plugin
  # read-aloud: speech-dispatcher with espeak-ng's voices (Mandarin "cmn" among them)
  speech-dispatcher speech-dispatcher-espeak-ng espeak-ng espeak-ng-data
  qt6-multimedia-dev qt6-translations-l10n
  qt6-image-formats-plugins
  qt6-qpa-plugins qt6-declarative-dev libxkbcommon-dev
  # libraries
  qcoro-qt6-dev libpugixml-dev libzip-dev libssl-dev libtesseract-dev
  qtkeychain-qt6-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libqrencode-dev
  libboost-dev libargon2-dev libqt6sql6-psql libpq-dev libsqlite3-dev
  # names the encoding of a text file that is not UTF-8
  libuchardet-dev
  # SVG pages and pictures in books: drawn with librsvg by the program's
  # helper, brindova-svg, in a process of its own
  librsvg2-dev
  # the backend service's tests run a throw-away PostgreSQL cluster
  postgresql
  # share-card tests read their QR codes back
  zbar-tools
  # text recognition language data
  tesseract-ocr-eng tesseract-ocr-chi-sim tesseract-ocr-chi-tra
  # fonts
  fonts-noto-cjk fonts-noto-core fonts-noto-color-emoji fonts-material-design-icons-iconfont
  # tests and screenshots: session bus, keyring, virtual display
  dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Several checkouts on one machine may install at once; apt takes one at a time.
lock="${TMPDIR:-/tmp}/brindova-apt.lock"
$SUDO flock "$lock" apt-get update
$SUDO flock "$lock" apt-get install -y --no-install-recommends "${missing[@]}"

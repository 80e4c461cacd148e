#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; only what is missing, so a second run does
# nothing. Runs as root on Debian 12 (or through sudo when present).
set -euo pipefail

packages=(
    cmake g++ make pkg-config ccache libpng-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev libsqlcipher-dev libcurl4-openssl-dev nlohmann-json3-dev libexpat1-dev
    duktape-dev libcpp-httplib-dev
    libglib2.0-dev libasound2-dev dbus-daemon
    clang libclang-rt-14-dev clang-format lld
    python3
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

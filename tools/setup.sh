# Shared by ./test and ./run. What building the programs and running the window and its demo
# need (./run installs these alone):
KCW_PACKAGES="cmake ninja-build g++ qt6-base-dev qt6-serialport-dev libcli11-dev
  nlohmann-json3-dev libboost-dev pkg-config util-linux libsqlite3-dev libpq-dev"
# What the tests need besides (./test): GoogleTest, a display to drive, the install and package
# checks, the minimal Debian root of the package test, a browser for the station's page, a
# reverse proxy in front of the station, and a PostgreSQL server (and sqlite3) for the record
# stores' tests.
KCW_TEST_PACKAGES="libgtest-dev libgmock-dev xvfb xdotool libx11-dev x11-utils
  desktop-file-utils appstream dpkg-dev file man-db lintian mmdebstrap python3 chromium
  chromium-driver nginx openssl curl postgresql sqlite3"
# The programs that ./run builds: the window, the command-line writer and the demo's card.
KCW_PROGRAMS="korvex-card-writer korvex-write cardsim"
# The tests on the kernel's own serial drivers in a virtual machine (tests/vm), for ./test only.
KCW_VM_PACKAGES="qemu-system-x86 busybox-static xz-utils"
# The Windows build (cross-compiled with mingw-w64) and its tests under Wine; tcl8.6 joins SQLite's
# sources for it, imagemagick's import takes the window's picture (KCW_WINDOW_SHOT).
KCW_WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix wine wine64 nsis googletest zip libxml2-utils
  tcl8.6 imagemagick"

kcw_install_packages() {  # [extra packages...]
    local missing=()
    for p in $KCW_PACKAGES "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing packages: ${missing[*]}..."
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >/dev/null
}

# Shared by ./test and ./run: the Debian packages that the build, the tests and the demo need.
KCW_PACKAGES="cmake ninja-build g++ libgtest-dev libgmock-dev qt6-base-dev qt6-serialport-dev
  libcli11-dev nlohmann-json3-dev xvfb xdotool libx11-dev util-linux
  desktop-file-utils appstream dpkg-dev file x11-utils"
# The tests on the kernel's own serial drivers in a virtual machine (tests/vm), for ./test only.
KCW_VM_PACKAGES="qemu-system-x86 busybox-static xz-utils"
# The Windows build (cross-compiled with mingw-w64) and its tests under Wine.
KCW_WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix wine wine64 nsis googletest zip"

kcw_install_packages() {  # [extra packages...]
    local missing=()
    for p in $KCW_PACKAGES "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >/dev/null
}

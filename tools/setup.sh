# Shared by ./test and ./run: the Debian packages that the build, the tests and the demo need.
KCW_PACKAGES="cmake ninja-build g++ libgtest-dev libgmock-dev qt6-base-dev xvfb xdotool libx11-dev util-linux"

kcw_install_packages() {
    local missing=()
    for p in $KCW_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >/dev/null
}

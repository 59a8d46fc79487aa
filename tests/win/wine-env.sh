# Sourced by the Wine test scripts: one persistent Wine prefix per Windows build directory.
#   kcw_wine_env BUILD_DIR   sets WINEPREFIX and friends, creates the prefix on first use, and
#                            maps COM1 to the fixed link $KCW_COM1_LINK (pointed at a card later)
kcw_wine_env() {
    local build
    build=$(cd "$1" && pwd)
    export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
    export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts in a fresh prefix
    export KCW_WINE_LOG="$build/wine.log"
    export KCW_COM1_LINK="$build/wine-tests/com1"
    mkdir -p "$build/wine-tests"
    # Created once (about 15 s); the marker says it is complete, with COM1 mapped.
    if [ ! -f "$WINEPREFIX/.kcw-ready" ]; then
        echo "Creating the Wine prefix $WINEPREFIX"
        wineboot -i >>"$KCW_WINE_LOG" 2>&1
        # A link in dosdevices/ is rewritten at each start of the Wine server; the registry
        # value holds.
        wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$KCW_COM1_LINK" /f \
            >>"$KCW_WINE_LOG" 2>&1
        wineserver -w
        touch "$WINEPREFIX/.kcw-ready"
    fi
}

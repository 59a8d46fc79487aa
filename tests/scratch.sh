# Sourced by the shell tests: a scratch folder ($work) and the programs started in the background
# ($pids, append to it), both gone when the test exits however it ends.
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

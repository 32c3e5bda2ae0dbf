# Sourced by the other scripts: installs what is missing, and configures and builds a preset.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

cairn_install_packages() {
    local wanted missing=()
    wanted=$(grep -vE '^\s*(#|$)' "$ROOT/scripts/packages.txt")
    for package in $wanted; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Missing packages; as root, run: apt-get install ${missing[*]}" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    # apt's and dpkg's progress goes to the log; only an error of theirs is shown.
    local log=$ROOT/build/packages.log
    mkdir -p "$ROOT/build"
    local packages=packages
    [ ${#missing[@]} -eq 1 ] && packages=package
    echo "== installing ${#missing[@]} $packages (log: $log): ${missing[*]}" >&2
    if ! { "${sudo[@]}" apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
        >"$log" 2>&1; then
        grep -E '^(E|Err):|^dpkg: error' "$log" >&2 || tail -n 20 "$log" >&2
        echo "Installing the packages failed; all that apt said is in $log" >&2
        exit 1
    fi
}

# How many jobs a build runs: the cores, but at most CAIRN_JOBS.
cairn_jobs() {
    local cores
    cores=$(nproc)
    local limit=${CAIRN_JOBS:-$cores}
    echo $((limit < cores ? limit : cores))
}

# cairn_build PRESET [TARGET...]
cairn_build() {
    local preset=$1
    shift
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
    # A terminal shows ninja's progress on one line; elsewhere only the compilers' own words are printed.
    local quiet=()
    [ -t 1 ] || quiet=(-- --quiet)
    cmake --build --preset "$preset" -j "$(cairn_jobs)" ${1:+--target "$@"} "${quiet[@]}"
}

# Shared by ./run and the scripts it calls; source it from the project root.

# Installs the Debian packages named in the given lists that are not installed yet.
ensure_packages() {
    local missing=() pkg
    while read -r pkg; do
        [ -z "$pkg" ] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < <(cat "$@" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$')
    [ ${#missing[@]} -eq 0 ] && return 0
    local apt=(apt-get install -y --no-install-recommends "${missing[@]}")
    local SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            SUDO=(sudo)
        else
            echo "missing packages; run as root:" >&2
            echo "  apt-get update && ${apt[*]}" >&2
            exit 1
        fi
    fi
    echo "installing: ${missing[*]}" >&2
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}"
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "needs root: $*" >&2
        exit 1
    fi
}

# The cross compiler and the target's multiarch libraries for armhf or arm64
# (scripts/packages-cross-ARCH.txt), adding the architecture to dpkg first if needed.
ensure_cross_packages() {
    local arch=$1
    # Other builds install packages at the same time: hold the apt lock for the whole step.
    exec 9>/tmp/apt.lock
    flock 9
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "adding architecture $arch" >&2
        as_root dpkg --add-architecture "$arch"
        # A new architecture needs fresh package lists even when nothing else looks missing.
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    fi
    ensure_packages "scripts/packages-cross-$arch.txt"
    flock -u 9
    exec 9>&-
}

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

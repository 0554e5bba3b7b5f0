# Helpers for running the Windows build under wine; source this file.
#
# wine maps every /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* it finds to a COM port, so a Windows
# program that lists and opens the machine's ports would open real UARTs. wine_hide_uarts runs a
# command in a private mount namespace whose /dev has none of them: there the only COM ports are
# the ones that wine_map_ports maps to pseudo-terminals.

# wine_env PREFIX: selects the wine prefix for this shell and everything it starts.
wine_env() {
    export WINEPREFIX="$1"
    export WINEDEBUG=-all
    # No Mono or Gecko: console programs need neither, and wineboot would try to install them.
    export WINEDLLOVERRIDES="mscoree=;mshtml="
}

# wine_can_hide_uarts: true when this shell may create a mount namespace.
wine_can_hide_uarts() {
    [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null
}

# wine_hide_uarts CMD...: runs CMD in a mount namespace whose /dev holds only what wine and
# pseudo-terminals need. Fails when the namespace cannot be made (see wine_can_hide_uarts).
wine_hide_uarts() {
    unshare -m --propagation private bash -c '
        set -e
        dev=$(mktemp -d)
        mount -t tmpfs -o mode=755 kvat-dev "$dev"
        for node in null zero full random urandom tty; do
            touch "$dev/$node"
            mount --bind "/dev/$node" "$dev/$node"
        done
        for dir in pts shm; do
            mkdir "$dev/$dir"
            [ -d "/dev/$dir" ] && mount --rbind "/dev/$dir" "$dev/$dir"
        done
        # The ptmx node in devtmpfs would look for its pts beside itself, outside this /dev.
        ln -s pts/ptmx "$dev/ptmx"
        ln -s /proc/self/fd "$dev/fd"
        ln -s /proc/self/fd/0 "$dev/stdin"
        ln -s /proc/self/fd/1 "$dev/stdout"
        ln -s /proc/self/fd/2 "$dev/stderr"
        mount --move "$dev" /dev
        rmdir "$dev" 2>/dev/null || true
        exec "$@"
    ' wine_hide_uarts "$@"
}

# wine_prefix_init: creates the prefix once (about 20 s) and waits until it is written.
wine_prefix_init() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1
        wineserver -w
    fi
}

# wine_map_ports COMn=PATH ...: makes these the only COM ports of the prefix, each one a link to
# the given device path (which may be created later). Stops wine: the mapping applies from its
# next start.
wine_map_ports() {
    wineserver -k 2>/dev/null || true
    wineserver -w
    wine reg delete 'HKLM\Software\Wine\Ports' /f >/dev/null 2>&1 || true
    wine reg add 'HKLM\Software\Wine\Ports' /f >/dev/null
    local map
    for map in "$@"; do
        wine reg add 'HKLM\Software\Wine\Ports' /v "${map%%=*}" /d "${map#*=}" /f >/dev/null
    done
    wineserver -w
    # wine links each mapped port when it starts and never removes a link, so the links of
    # earlier mappings would still open.
    rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
}

# wine_start LOG: starts a wine server, which stays up until wine_stop or a minute without wine
# programs, and the prefix's background services with it. Both keep the output they start with
# open for as long as they run, so they log to LOG; started by a test instead, they would hold
# its output pipe open and the test would seem to hang.
wine_start() {
    wineserver -p60 2>>"$1"
    wine reg query 'HKLM\Software\Wine\Ports' >>"$1" 2>&1
}

# wine_stop: ends the prefix's wine processes.
wine_stop() {
    wineserver -k 2>/dev/null || true
}

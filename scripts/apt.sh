# Sourced by the scripts that install Debian packages (bootstrap.sh, aarch64.sh, sanitize.sh).
#   OXBEL_APT_WAIT  how long to wait for another process's hold on the package manager (default: 600 s)

# apt-get with the arguments after the first (the name it speaks under). While another process holds the
# package manager's lock (another of these scripts beside this one in CI, the system's own updates),
# apt-get refuses at once: it is asked again every 2 s until the lock is free or OXBEL_APT_WAIT seconds have
# passed, and says once what it waits for. apt-get's messages go to stderr, as it writes them.
apt_get() {
    local who=$1 wait=${OXBEL_APT_WAIT:-600} errors status held said=
    shift
    local deadline=$((SECONDS + wait))
    errors=$(mktemp)
    while :; do
        status=0
        DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$errors" || status=$?
        held=$(grep -m1 -iE "could not get lock|unable to (acquire|lock)" "$errors" || true)
        if [ "$status" = 0 ] || [ -z "$held" ] || [ "$SECONDS" -ge "$deadline" ]; then
            cat "$errors" >&2
            rm -f "$errors"
            return "$status"
        fi
        if [ -z "$said" ]; then
            echo "$who: waiting up to $wait s for the package manager (${held#E: })" >&2
            said=1
        fi
        sleep 2
    done
}

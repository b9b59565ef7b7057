# Shared helpers of the build VM scripts (sourced, never run on its own).
#
# HALCYTE_VM_ROOT prefixes every path the scripts create or mount, so that the
# host's tests can run them with their tools stubbed; it is unset in a VM.

# shellcheck disable=SC2034  # used by the scripts that source this file
ROOT="${HALCYTE_VM_ROOT:-}"

# Console silence ends a build after a limit: say something once a minute
# while a long step works.
heartbeat_start() {
  # The sleep holds no console: ending the loop leaves nothing writing to it.
  ( while sleep 60 >/dev/null 2>&1 </dev/null; do echo "$1: still working"; done ) &
  HEARTBEAT=$!
}

heartbeat_stop() {
  [ -n "${HEARTBEAT:-}" ] && kill "$HEARTBEAT" 2>/dev/null
  HEARTBEAT=
}

# mount_share <tag> <directory> [ro]: virtiofs when the host serves it so,
# else 9p.
mount_share() {
  tag="$1"
  dir="$2"
  options="trans=virtio,version=9p2000.L"
  [ "${3:-}" = ro ] && options="$options,ro"
  mkdir -p "$dir"
  modprobe virtiofs 2>/dev/null
  mount -t virtiofs "$tag" "$dir" 2>/dev/null && return 0
  modprobe -a 9pnet_virtio 9p 2>/dev/null
  mount -t 9p -o "$options" "$tag" "$dir"
}

# Arguments that reach a configuration file must be plain words.
plain_word() {
  case "$1" in
    "" | *[!A-Za-z0-9_.,+@-]*) return 1 ;;
  esac
  return 0
}

# The Alpine repository: the host's package proxy when it runs, else the CDN.
alpine_repositories() {
  base="${ALPINE_REPO_BASE:-https://dl-cdn.alpinelinux.org}"
  version="$(cut -d. -f1,2 "$ROOT/etc/alpine-release" 2>/dev/null)"
  [ -n "$version" ] || version=3.22
  mkdir -p "$ROOT/etc/apk" &&
    printf '%s/alpine/v%s/main\n%s/alpine/v%s/community\n' "$base" "$version" "$base" "$version" \
      >"$ROOT/etc/apk/repositories"
}

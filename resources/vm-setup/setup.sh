#!/bin/sh
# The installer VM's setup: installs Debian with Chromium onto /dev/vda (an
# ext4 file system whose /boot holds the kernel and initrd the host reads
# back through the transfer disk). The guest itself is debian-root.sh's.
#
#   sh /tmp/vm-setup/setup.sh <layout> <true|false> <locale> <scale> <release> <foss|user>
#
# Environment: DEBIAN_MIRROR, the Debian archive (see debian-root.sh).
# Shares: "setup" (this folder), and for "user" the host's fonts as "fonts"
# and "userfont" (read-only, each only when the host has the folder).
# Prints SANDBOX_SETUP_DONE, or "SANDBOX_SETUP_FAILED: <reason>".

. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/debian-root.sh"

fail() {
  heartbeat_stop
  # A half-built disk is never promoted: the host discards it on this marker.
  umount "$target" 2>/dev/null
  echo "SANDBOX_SETUP_FAILED: $*"
  exit 1
}

[ $# -eq 6 ] || fail "expected 6 arguments, got $#"
layout="$1"
scroll="$2"
locale="$3"
scale="$4"
release="$5"
flavour="$6"
plain_word "$layout" || fail "unexpected keyboard layout"
plain_word "$locale" || fail "unexpected locale"
case "$scroll" in true | false) ;; *) fail "unexpected scroll flag '$scroll'" ;; esac
case "$scale" in *[!0-9]* | "") fail "unexpected display scale" ;; esac
plain_word "$release" || fail "unexpected release"
[ -z "${DEBIAN_MIRROR:-}" ] || debian_mirror_ok "$DEBIAN_MIRROR" || fail "unexpected Debian mirror"
case "$flavour" in foss | user) ;; *) fail "unexpected flavour '$flavour'" ;; esac

target="$ROOT/mnt/target"
heartbeat_start setup

alpine_repositories || fail "could not write the repository list"
apk add --no-cache debootstrap e2fsprogs perl gnupg || fail "could not install the build tools"
# Debootstrap checks the archive's signatures with Debian's keyring.
apk add --no-cache debian-archive-keyring >/dev/null 2>&1
[ -n "${DEBIAN_KEYRING:-}" ] || for keyring in /usr/share/keyrings/debian-archive-keyring.gpg \
  /usr/share/debootstrap/keyrings/debian-archive-keyring.gpg; do
  [ -f "$ROOT$keyring" ] && DEBIAN_KEYRING="$ROOT$keyring" && export DEBIAN_KEYRING && break
done
mkfs.ext4 -F -q -L halcyte-root /dev/vda || fail "could not format the disk"
mkdir -p "$target"
mount -t ext4 /dev/vda "$target" || fail "could not mount the disk"

install_debian_root "$target" "$release" "$layout" "$scroll" "$locale" "$scale"

if [ "$flavour" = user ]; then
  fonts="$target/usr/local/share/fonts/host"
  for share in fonts userfont; do
    if mount_share "$share" "$ROOT/mnt/$share" ro 2>/dev/null; then
      mkdir -p "$fonts/$share"
      cp -R "$ROOT/mnt/$share/." "$fonts/$share/" 2>/dev/null
      umount "$ROOT/mnt/$share"
    fi
  done
fi

sync
umount "$target" || fail "could not unmount the disk"
heartbeat_stop
echo SANDBOX_SETUP_DONE

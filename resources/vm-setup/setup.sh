#!/bin/sh
# The installer VM's setup: installs Ubuntu with Chromium onto /dev/vda (an
# ext4 file system whose /boot holds the kernel and initrd the host reads
# back through the transfer disk).
#
#   sh /tmp/vm-setup/setup.sh <layout> <true|false> <locale> <scale> <release> <foss|user>
#
# Shares: "setup" (this folder), and for "user" the host's fonts as "fonts"
# and "userfont" (read-only, each only when the host has the folder).
# Prints SANDBOX_SETUP_DONE, or "SANDBOX_SETUP_FAILED: <reason>".

. "$(dirname "$0")/common.sh"

fail() {
  heartbeat_stop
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
case "$flavour" in foss | user) ;; *) fail "unexpected flavour '$flavour'" ;; esac

target="$ROOT/mnt/target"
heartbeat_start setup

alpine_repositories || fail "could not write the repository list"
apk add --no-cache debootstrap e2fsprogs perl || fail "could not install the build tools"
mkfs.ext4 -F -q -L halcyte-root /dev/vda || fail "could not format the disk"
mkdir -p "$target"
mount -t ext4 /dev/vda "$target" || fail "could not mount the disk"

case "$(uname -m)" in
  x86_64) mirror="http://archive.ubuntu.com/ubuntu" ;;
  *) mirror="http://ports.ubuntu.com/ubuntu-ports" ;;
esac
debootstrap --variant=minbase --components=main,universe \
  --include=linux-image-virtual,initramfs-tools,systemd-sysv,chromium-browser,dbus,sudo \
  "$release" "$target" "$mirror" || fail "debootstrap could not install $release"

# Personalisation: keyboard, scrolling, locale, display scale.
printf 'XKBLAYOUT="%s"\n' "$layout" >"$target/etc/default/keyboard" || fail "could not set the keyboard"
printf 'LANG=%s.UTF-8\n' "$locale" >"$target/etc/default/locale" || fail "could not set the locale"
mkdir -p "$target/etc/halcyte"
printf 'naturalScrolling=%s\ndisplayScale=%s\n' "$scroll" "$scale" >"$target/etc/halcyte/input.conf" ||
  fail "could not write the input settings"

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

ls "$target"/boot/vmlinuz-* >/dev/null 2>&1 || fail "no kernel was installed"
ls "$target"/boot/initrd.img-* >/dev/null 2>&1 || fail "no initrd was installed"
sync
umount "$target" || fail "could not unmount the disk"
heartbeat_stop
echo SANDBOX_SETUP_DONE

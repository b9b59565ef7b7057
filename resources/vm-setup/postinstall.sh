#!/bin/sh
# The post-install VM's work on its only disk (/dev/vda): runs the catalog's
# step files in name order inside the image, applies the personalisation and
# reports the graphics back-ends the image supports.
#
#   sh /tmp/vm-setup/postinstall.sh <fonts 1|0> <layout|-> <true|false|-> <locale|->
#
# Shares: "postinstall" (step files, read-only), "out" (results), and with
# fonts "1" the host's "fonts" and "userfonts" (read-only).
# Prints SANDBOX_POSTINSTALL_DONE, or "SANDBOX_POSTINSTALL_FAILED: <reason>".

. "$(dirname "$0")/common.sh"

fail() {
  heartbeat_stop
  umount "$target/tmp/halcyte-steps" 2>/dev/null
  umount "$target" 2>/dev/null
  echo "SANDBOX_POSTINSTALL_FAILED: $*"
  exit 1
}

target="$ROOT/mnt/target"
[ $# -eq 4 ] || fail "expected 4 arguments, got $#"
fonts="$1"
layout="$2"
scroll="$3"
locale="$4"
case "$fonts" in 0 | 1) ;; *) fail "unexpected fonts flag '$fonts'" ;; esac
if [ "$layout" != - ] && ! plain_word "$layout"; then
  echo "postinstall: keyboard layout with unexpected characters left unchanged"
  layout=-
fi
if [ "$locale" != - ] && ! plain_word "$locale"; then
  echo "postinstall: locale with unexpected characters left unchanged"
  locale=-
fi
case "$scroll" in true | false | -) ;; *) fail "unexpected scroll flag '$scroll'" ;; esac

heartbeat_start postinstall
[ -n "${ALPINE_REPO_BASE:-}" ] && alpine_repositories
mkdir -p "$target"
modprobe ext4 2>/dev/null
mount -t ext4 /dev/vda "$target" || fail "could not mount the image"
mount_share postinstall "$ROOT/mnt/postinstall" ro || fail "could not mount the step files"
mount_share out "$ROOT/mnt/out" || fail "could not mount the output folder"
for dir in proc sys dev; do mount --bind "/$dir" "$target/$dir" 2>/dev/null; done

# The steps run inside the image, in the order of their file names.
mkdir -p "$target/tmp/halcyte-steps"
for step in "$ROOT"/mnt/postinstall/*.sh; do
  [ -e "$step" ] || continue
  name="$(basename "$step")"
  cp "$step" "$target/tmp/halcyte-steps/$name" || fail "could not copy $name"
  echo "postinstall: running $name"
  chroot "$target" /bin/sh "/tmp/halcyte-steps/$name" || fail "step $name failed"
done
rm -rf "$target/tmp/halcyte-steps"

if [ "$fonts" = 1 ]; then
  for share in fonts userfonts; do
    if mount_share "$share" "$ROOT/mnt/$share" ro 2>/dev/null; then
      mkdir -p "$target/usr/local/share/fonts/host/$share"
      cp -R "$ROOT/mnt/$share/." "$target/usr/local/share/fonts/host/$share/" 2>/dev/null
      umount "$ROOT/mnt/$share"
    fi
  done
  chroot "$target" fc-cache -f >/dev/null 2>&1
fi
[ "$layout" != - ] && { printf 'XKBLAYOUT="%s"\n' "$layout" >"$target/etc/default/keyboard" || fail "keyboard"; }
[ "$locale" != - ] && { printf 'LANG=%s.UTF-8\n' "$locale" >"$target/etc/default/locale" || fail "locale"; }
if [ "$scroll" != - ]; then
  mkdir -p "$target/etc/halcyte"
  printf 'naturalScrolling=%s\n' "$scroll" >"$target/etc/halcyte/scrolling.conf" || fail "scrolling"
fi

# Graphics back-ends: software always, virgl when the image has Mesa's
# virtio-gpu driver.
backends='"software"'
for driver in "$target"/usr/lib/*/dri/virtio_gpu_dri.so; do
  [ -e "$driver" ] && backends="$backends, \"virgl\"" && break
done
printf '{"configVersion": 1, "graphicsBackends": [%s]}\n' "$backends" >"$ROOT/mnt/out/graphics-capabilities.json" ||
  fail "could not write the capabilities"

for dir in dev sys proc; do umount "$target/$dir" 2>/dev/null; done
sync
umount "$target" || fail "could not unmount the image"
heartbeat_stop
echo SANDBOX_POSTINSTALL_DONE

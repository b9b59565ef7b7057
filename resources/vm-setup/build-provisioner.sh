#!/bin/sh
# The provisioner build, in the Alpine netboot environment: an initramfs
# that boots with the netboot kernel alone (no repository, no modloop) to a
# root login on hvc0 and carries the tools of the post-install runs. It is
# written to the "out" share as "provisioner-initrd".
#
#   sh /tmp/vm-setup/build-provisioner.sh
#
# Prints SANDBOX_PROVISIONER_DONE, or "SANDBOX_PROVISIONER_FAILED: <reason>".

. "$(dirname "$0")/common.sh"

fail() {
  heartbeat_stop
  echo "SANDBOX_PROVISIONER_FAILED: $*"
  exit 1
}

[ $# -eq 0 ] || fail "expected no arguments"
heartbeat_start build-provisioner
tree="$ROOT/tmp/provisioner-root"
out="$ROOT/mnt/out"

alpine_repositories || fail "could not write the repository list"
mount_share out "$out" || fail "could not mount the output folder"
rm -rf "$tree"
mkdir -p "$tree/etc/apk"
cp "$ROOT/etc/apk/repositories" "$tree/etc/apk/repositories"
apk add --root "$tree" --initdb --allow-untrusted --no-cache \
  alpine-base e2fsprogs util-linux coreutils findutils cpio gzip ||
  fail "could not install the provisioner's packages"

# The kernel's modules, from the netboot environment's modloop.
release="$(uname -r)"
mkdir -p "$tree/lib/modules"
cp -a "$ROOT/lib/modules/$release" "$tree/lib/modules/" || fail "no modules for kernel $release"

echo localhost >"$tree/etc/hostname"
sed -i 's/^root:[^:]*:/root::/' "$tree/etc/shadow" || fail "could not clear the root password"
cat >"$tree/etc/inittab" <<'INITTAB'
::sysinit:/sbin/openrc sysinit
::sysinit:/sbin/openrc boot
hvc0::respawn:/sbin/getty -L 0 hvc0 vt100
::shutdown:/sbin/openrc shutdown
INITTAB
cat >"$tree/init" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
hostname localhost
exec /sbin/init
INIT
chmod 755 "$tree/init"

( cd "$tree" && find . -xdev | cpio -o -H newc 2>/dev/null | gzip -9 ) >"$out/provisioner-initrd.tmp" ||
  fail "could not pack the initramfs"
mv "$out/provisioner-initrd.tmp" "$out/provisioner-initrd" || fail "could not write provisioner-initrd"
sync
heartbeat_stop
echo SANDBOX_PROVISIONER_DONE

# The guest's root file system: Debian with Chromium, a root shell on the
# host's console, DHCP on eth0, the boot-time network check and an X server
# for the user "chrome" (sourced, never run on its own). The caller defines
# fail() and mounts an empty ext4 file system at the target.
#
#   install_debian_root <target> <release> <layout> <true|false> <locale> <scale>
#
# Environment: DEBIAN_MIRROR (required: the archive to install from),
# DEBIAN_CACHE (a folder that keeps the downloaded packages between builds),
# DEBIAN_KEYRING (the archive keyring; default: the system's).

# The packages beyond the minimal base; nothing they only recommend.
debian_packages() {
  case "$(uname -m)" in
    aarch64 | arm64) kernel=linux-image-arm64 ;;
    *) kernel=linux-image-amd64 ;;
  esac
  echo "$kernel,initramfs-tools,systemd-sysv,udev,kmod,e2fsprogs,cryptsetup-bin,udhcpc,busybox,iproute2,dbus,dbus-user-session,chromium,xserver-xorg-core,xserver-xorg-input-libinput,xauth,fonts-dejavu-core"
}

# A mirror is an http(s) URL of plain characters: it reaches a command line.
debian_mirror_ok() {
  case "$1" in http://?* | https://?*) ;; *) return 1 ;; esac
  case "$1" in *[!A-Za-z0-9:/._~%+-]*) return 1 ;; esac
  return 0
}

# The reason debootstrap gave up, from its output and the log it keeps
# inside the target.
debootstrap_reason() {
  output="$1"
  target="$2"
  if grep -qs "No space left on device" "$output" "$target/debootstrap/debootstrap.log"; then
    echo "the disk is full"
    return
  fi
  reason="$(grep '^E: ' "$output" | tail -n 1 | cut -c4-)"
  [ -n "$reason" ] || reason="$(grep -i 'error\|fail' "$target/debootstrap/debootstrap.log" 2>/dev/null | tail -n 1)"
  [ -n "$reason" ] || reason="see the console output"
  echo "$reason"
}

install_debian_root() {
  target="$1"
  release="$2"
  layout="$3"
  scroll="$4"
  locale="$5"
  scale="$6"
  [ -n "${DEBIAN_MIRROR:-}" ] || fail "no Debian mirror: set HALCYTE_DEBIAN_MIRROR or configure apt on the host"
  debian_mirror_ok "$DEBIAN_MIRROR" || fail "unexpected Debian mirror"
  keyring="${DEBIAN_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}"
  [ -f "$keyring" ] || fail "no Debian archive keyring at $keyring"

  set -- --variant=minbase --components=main --keyring="$keyring" --include="$(debian_packages)"
  if [ -n "${DEBIAN_CACHE:-}" ]; then
    mkdir -p "$DEBIAN_CACHE" || fail "could not create the package cache"
    set -- "$@" --cache-dir="$DEBIAN_CACHE"
  fi
  echo "debian-root: installing Debian $release from $DEBIAN_MIRROR"
  output="$(mktemp)"
  # The initramfs is made once, at the end, not at each package that asks.
  { INITRD=No debootstrap "$@" "$release" "$target" "$DEBIAN_MIRROR"; echo $? >"$output.rc"; } 2>&1 | tee "$output"
  status="$(cat "$output.rc" 2>/dev/null)"
  if [ "$status" != 0 ]; then
    reason="$(debootstrap_reason "$output" "$target")"
    rm -f "$output" "$output.rc"
    fail "debootstrap could not install $release: $reason"
  fi
  rm -f "$output" "$output.rc"

  echo "debian-root: configuring the guest"
  configure_debian_root "$target" "$layout" "$scroll" "$locale" "$scale"
  # The image is a browser image only with a browser that starts (its
  # launcher reads /proc).
  mount -t proc proc "$target/proc" 2>/dev/null
  chroot "$target" /usr/bin/chromium --version
  browser_status=$?
  umount "$target/proc" 2>/dev/null
  [ "$browser_status" = 0 ] || fail "chromium does not start in the image"
  ls "$target"/boot/vmlinuz-* >/dev/null 2>&1 || fail "no kernel was installed"
  if ! ls "$target"/boot/initrd.img-* >/dev/null 2>&1; then
    echo "debian-root: making the initramfs"
    chroot "$target" update-initramfs -c -k all || fail "could not make the initramfs"
  fi
  ls "$target"/boot/initrd.img-* >/dev/null 2>&1 || fail "no initrd was installed"
}

configure_debian_root() {
  target="$1"
  echo localhost >"$target/etc/hostname" || fail "could not set the host name"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts" ||
    fail "could not write /etc/hosts"
  printf '/dev/vda\t/\text4\terrors=remount-ro\t0\t0\n' >"$target/etc/fstab" || fail "could not write /etc/fstab"

  # A small initramfs: the drivers that mount the root disk, nothing else
  # (udev loads the rest from the root file system).
  mkdir -p "$target/etc/initramfs-tools/conf.d"
  printf 'MODULES=list\n' >"$target/etc/initramfs-tools/conf.d/halcyte" || fail "could not configure the initramfs"
  printf '%s\n' virtio_pci virtio_mmio virtio_blk virtio_console crc32c_generic ext4 \
    >>"$target/etc/initramfs-tools/modules" || fail "could not list the initramfs modules"

  # Personalisation: keyboard, scrolling, locale, display scale.
  mkdir -p "$target/etc/default" "$target/etc/halcyte"
  printf 'XKBLAYOUT="%s"\n' "$2" >"$target/etc/default/keyboard" || fail "could not set the keyboard"
  printf 'LANG=%s.UTF-8\n' "$4" >"$target/etc/default/locale" || fail "could not set the locale"
  printf 'naturalScrolling=%s\ndisplayScale=%s\n' "$3" "$5" >"$target/etc/halcyte/input.conf" ||
    fail "could not write the input settings"

  chroot "$target" useradd --create-home --shell /bin/bash --user-group chrome ||
    fail "could not create the user chrome"

  units="$target/etc/systemd/system"
  mkdir -p "$units/multi-user.target.wants" "$target/usr/local/bin" || fail "could not create the unit folders"

  # The host drives a root shell on the virtio console: no getty, no login.
  ln -sf /dev/null "$units/serial-getty@hvc0.service"
  cat >"$units/halcyte-console.service" <<'EOF' || fail "could not write the console service"
[Unit]
Description=Root shell on the host's console
BindsTo=dev-hvc0.device
After=dev-hvc0.device

[Service]
ExecStart=-/bin/bash --login
WorkingDirectory=/root
Environment=HOME=/root USER=root TERM=vt220
StandardInput=tty
StandardOutput=tty
StandardError=tty
TTYPath=/dev/hvc0
TTYReset=yes
TTYVHangup=yes
UtmpIdentifier=hvc0
Restart=always
RestartSec=0
KillMode=process
IgnoreSIGPIPE=no
SendSIGHUP=yes

[Install]
WantedBy=multi-user.target
EOF
  ln -sf ../halcyte-console.service "$units/multi-user.target.wants/halcyte-console.service"
  # "root@localhost:~# ": the pool and the boot check wait for its end.
  printf "PS1='\\\\u@\\\\h:\\\\w# '\n" >>"$target/root/.bashrc" || fail "could not set the prompt"
  printf 'set enable-bracketed-paste off\n' >"$target/root/.inputrc" || fail "could not write .inputrc"

  cat >"$units/halcyte-dhcp.service" <<'EOF' || fail "could not write the DHCP service"
[Unit]
Description=DHCP on eth0
BindsTo=sys-subsystem-net-devices-eth0.device
After=sys-subsystem-net-devices-eth0.device

[Service]
ExecStart=udhcpc -f -S -i eth0 -t 5 -T 2 -A 3
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
EOF
  ln -sf ../halcyte-dhcp.service "$units/multi-user.target.wants/halcyte-dhcp.service"

  cat >"$target/usr/local/bin/on-boot.sh" <<'EOF' || fail "could not write on-boot.sh"
#!/bin/sh
# Typed by the host at the first prompt: prints exactly one network marker.
# HALCYTE_NET_NO_IP: eth0 got no IPv4 address; HALCYTE_NET_NO_TRAFFIC: an
# address, but the gateway does not answer; HALCYTE_NET_OK: it does.
# The host waits 15 s for the marker: give up on an address after 8.
deadline=$(($(date +%s) + 8))
until [ -n "$(ip -4 -o addr show dev eth0 2>/dev/null)" ]; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo HALCYTE_NET_NO_IP
    exit 0
  fi
  sleep 0.5
done
gateway="$(ip -4 route show default 2>/dev/null | sed -n 's/^default via \([0-9.]*\).*/\1/p' | head -n 1)"
if [ -n "$gateway" ]; then
  for attempt in 1 2; do
    if busybox ping -c 1 -W 1 "$gateway" >/dev/null 2>&1; then
      echo HALCYTE_NET_OK
      exit 0
    fi
  done
  # A gateway that drops echo requests but answers ARP still passes frames.
  if ip neigh show "$gateway" dev eth0 2>/dev/null | grep -q lladdr; then
    echo HALCYTE_NET_OK
    exit 0
  fi
fi
echo HALCYTE_NET_NO_TRAFFIC
EOF

  # The browser line the host types names this command.
  printf '#!/bin/sh\nexec /usr/bin/chromium "$@"\n' >"$target/usr/local/bin/chromium-browser" ||
    fail "could not write chromium-browser"

  # X on :0 for the user chrome: no desktop, its cookie in the user's home.
  cat >"$target/usr/local/bin/start-x.sh" <<'EOF' || fail "could not write start-x.sh"
#!/bin/sh
# The X server on :0, with a fresh cookie that only the user chrome reads.
cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
rm -f /home/chrome/.Xauthority
su chrome -s /bin/sh -c "xauth -q -f /home/chrome/.Xauthority add :0 MIT-MAGIC-COOKIE-1 $cookie" || exit 1
exec Xorg :0 -auth /home/chrome/.Xauthority -nolisten tcp -noreset vt7 >/tmp/startx.log 2>&1
EOF
  cat >"$units/halcyte-x.service" <<'EOF' || fail "could not write the X service"
[Unit]
Description=X server on :0 for the user chrome
After=systemd-tmpfiles-setup.service

[Service]
ExecStart=/usr/local/bin/start-x.sh
Restart=on-failure
RestartSec=2

[Install]
WantedBy=multi-user.target
EOF
  ln -sf ../halcyte-x.service "$units/multi-user.target.wants/halcyte-x.service"
  chmod 0755 "$target/usr/local/bin/on-boot.sh" "$target/usr/local/bin/chromium-browser" \
    "$target/usr/local/bin/start-x.sh" || fail "could not make the guest scripts executable"

  # A throw-away guest updates nothing by itself.
  rm -f "$units"/timers.target.wants/apt-daily*.timer
  rm -rf "$target/var/cache/apt/archives"/*.deb "$target/var/lib/apt/lists"/* 2>/dev/null
  return 0
}

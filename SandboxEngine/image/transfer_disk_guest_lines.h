#pragma once

// The shell lines typed at the root prompt of the installer VM once its
// setup has finished. They write the newest installed kernel and initial RAM
// disk of the target disk (/dev/vda, ext4) onto the transfer disk
// (/dev/vdb) in the layout TransferDisk reads back, then print the done
// marker. Guest errors are silenced: the host's read-back checks sizes and
// SHA-256 digests.
//
// The done marker is printed with printf so that the console's echo of the
// typed line cannot contain it.

#include <array>

namespace halcyte::TransferDiskGuest {

inline constexpr const char* kDoneMarker = "EXTRACT_DONE";

inline constexpr std::array<const char*, 16> kLines = {
    "modprobe ext4 2>/dev/null",
    "mount -t ext4 /dev/vda /mnt",
    "KERNEL=$(ls /mnt/boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)",
    "INITRD=$(ls /mnt/boot/initrd.img-* 2>/dev/null | sort -V | tail -1)",
    "echo \"KERNEL=$KERNEL INITRD=$INITRD\"",
    "KSIZE=$(stat -c%s $KERNEL)",
    "ISIZE=$(stat -c%s $INITRD)",
    "echo \"KERNEL_SIZE=$KSIZE INITRD_SIZE=$ISIZE\"",
    "printf '%016d%016d' $KSIZE $ISIZE | dd of=/dev/vdb bs=1 count=32 2>/dev/null",
    // Both digests (64 hex digits each) in the header block after the sizes.
    "sha256sum $KERNEL $INITRD | cut -c1-64 | tr -d '\\n' | dd of=/dev/vdb bs=1 seek=32 count=128 conv=notrunc "
    "2>/dev/null",
    "dd if=$KERNEL of=/dev/vdb bs=4096 seek=1 2>/dev/null",
    "KBLOCKS=$(( (KSIZE + 4095) / 4096 + 1 ))",
    "dd if=$INITRD of=/dev/vdb bs=4096 seek=$KBLOCKS 2>/dev/null",
    "sync",
    "umount /mnt",
    "printf 'EXTRACT_%s\\n' DONE",
};

}  // namespace halcyte::TransferDiskGuest

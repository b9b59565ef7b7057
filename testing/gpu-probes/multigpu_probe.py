#!/usr/bin/env python3
"""Guest probe for `halcyte multi-gpu-browser --guest-probe`.

Runs inside the guest (the host types it into the serial console as Base64 and
starts it with python3). It checks that the guest sees as many paravirtual GPU
devices as the kernel command line asks for (halcyte.experimental_multigpu=N),
paints each device's framebuffer with its display's fixture colour, and prints
the two console markers the host waits for, each at the start of its own line:

  HALCYTE_MULTIGPU_FIXTURES_READY    every display shows its fixture colour
  HALCYTE_MULTIGPU_ACCEPTANCE_PASS   the device count and the painting passed

Anything else it prints is only echoed by the host. A failed check prints a
line beginning "multigpu-probe: FAIL" and no pass marker.
"""

import glob
import mmap
import os
import re
import sys


def fixture(display):
    """Blue, green, red, alpha of display `display` (0 first)."""
    return bytes([40 + (71 * display) % 180, 40 + (53 * display) % 180, 40 + (37 * display) % 180, 255])


def requested_devices():
    with open("/proc/cmdline") as f:
        found = re.search(r"\bhalcyte\.experimental_multigpu=(\d+)\b", f.read())
    return int(found.group(1)) if found else None


def virtio_cards():
    """The DRM cards of virtio GPU devices, in bus order."""
    cards = []
    for card in sorted(glob.glob("/sys/class/drm/card[0-9]*")):
        if "-" in os.path.basename(card):
            continue  # a connector, not a card
        driver = os.path.realpath(os.path.join(card, "device", "driver"))
        if os.path.basename(driver).startswith("virtio"):
            cards.append(card)
    return cards


def framebuffer_of(card):
    """The fbdev emulation device of a DRM card, or None."""
    for fb in sorted(glob.glob(os.path.join(card, "device", "graphics", "fb*"))):
        return "/dev/" + os.path.basename(fb)
    return None


def read_number(path):
    with open(path) as f:
        return f.read().strip()


def paint(fb_device, colour):
    name = os.path.basename(fb_device)
    base = "/sys/class/graphics/" + name
    width, height = (int(v) for v in read_number(base + "/virtual_size").split(","))
    stride = int(read_number(base + "/stride"))
    if int(read_number(base + "/bits_per_pixel")) != 32:
        raise RuntimeError(fb_device + " is not 32 bits per pixel")
    row = colour * width
    with open(fb_device, "r+b") as f:
        with mmap.mmap(f.fileno(), stride * height) as pixels:
            for y in range(height):
                pixels[y * stride:y * stride + len(row)] = row


def fail(reason):
    print("multigpu-probe: FAIL " + reason, flush=True)
    return 1


def main():
    wanted = requested_devices()
    if wanted is None:
        return fail("no halcyte.experimental_multigpu on the kernel command line")
    cards = virtio_cards()
    if len(cards) != wanted:
        return fail("expected %d virtio GPU devices, found %d" % (wanted, len(cards)))
    for display, card in enumerate(cards):
        fb = framebuffer_of(card)
        if fb is None:
            return fail("no framebuffer for " + card)
        try:
            paint(fb, fixture(display))
        except (OSError, RuntimeError, ValueError) as error:
            return fail("cannot paint %s: %s" % (fb, error))
    print("HALCYTE_MULTIGPU_FIXTURES_READY", flush=True)
    print("HALCYTE_MULTIGPU_ACCEPTANCE_PASS devices=%d" % wanted, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

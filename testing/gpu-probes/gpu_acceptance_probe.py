#!/usr/bin/env python3
"""Guest probe for `halcyte gpu-browser --require-gpu-check --guest-probe`.

Runs inside each VM of the run (the host types it into the serial console as
Base64 and starts it with python3, after exporting HALCYTE_TEST_VM with the
VM's number). It checks that the guest renders through the paravirtual GPU:
a DRM render node of the virtio-gpu driver exists, and the guest browser
reports GPU compositing as enabled (DevTools SystemInfo.getInfo through the
image's tab agent). On success it prints, at the start of its own line:

  HALCYTE_GPU_ACCEPTANCE_PASS vm=<n>

A failed check prints a line beginning "gpu-probe: FAIL" and no marker.
"""

import glob
import json
import os
import runpy
import sys
import time
import urllib.request

DEVTOOLS = "http://127.0.0.1:9222/json/version"
TAB_AGENT = "/usr/local/bin/tab-agent.py"


def fail(reason):
    print("gpu-probe: FAIL " + reason, flush=True)
    sys.exit(1)


def virtio_render_node():
    for node in sorted(glob.glob("/sys/class/drm/renderD*")):
        driver = os.path.realpath(os.path.join(node, "device", "driver"))
        if os.path.basename(driver) == "virtio_gpu":
            return os.path.basename(node)
    return None


def gpu_feature_status(deadline):
    agent = runpy.run_path(TAB_AGENT)
    while True:
        try:
            version = json.load(urllib.request.urlopen(DEVTOOLS, timeout=5))
            info = agent["cdp_ws_call"](version["webSocketDebuggerUrl"], "SystemInfo.getInfo")
            return info.get("result", info).get("gpu", {}).get("featureStatus", {})
        except Exception as error:  # the browser may still be starting
            if time.monotonic() > deadline:
                fail("no GPU report from the browser: %s" % error)
            time.sleep(1)


def main():
    vm = os.environ.get("HALCYTE_TEST_VM", "?")
    node = virtio_render_node()
    if not node:
        fail("no virtio-gpu render node")
    status = gpu_feature_status(time.monotonic() + 20)
    compositing = status.get("gpu_compositing", "")
    if not compositing.startswith("enabled"):
        fail("GPU compositing is %r" % (compositing or "unknown"))
    print("HALCYTE_GPU_ACCEPTANCE_PASS vm=%s node=%s" % (vm, node), flush=True)


if __name__ == "__main__":
    main()

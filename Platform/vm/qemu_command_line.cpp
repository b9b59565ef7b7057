/*
 * Turns a machine configuration and a launch plan into QEMU's argument vector, one device group
 * after another in a fixed order. The configuration says what the guest has; the plan holds what
 * was chosen for this run, such as the accelerator, socket paths and descriptor numbers as the
 * child sees them. Back ends (-drive, -netdev, -chardev, -fsdev) and the -device entries that use
 * them are tied by ids made of a prefix and the device's index, such as disk0 or net1. Nothing is
 * opened or started here.
 */
#include "Platform/vm/qemu_command_line.h"

namespace halcyte {

// QEMU splits an option string at single commas and reads a doubled one as a literal comma, so
// /run/a,1.img becomes /run/a,,1.img and stays one value. An argument that stands alone, such as
// the -kernel path, must not go through here, or QEMU would see both commas.
std::string qemuOptionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// The plan's lists run parallel to the configuration's: a network device without a MAC entry, or a
// GPU without a descriptor, makes at() throw std::out_of_range. virtiofsSockets may be shorter; an
// absent entry counts as empty.
std::vector<std::string> qemuArguments(const VirtualMachineConfiguration& c, const QemuLaunchPlan& plan) {
  using Config = VirtualMachineConfiguration;
  // A vhost-user GPU's consoles need a display with OpenGL.
  const bool gl = !c.gpuDevices.empty();
  // Without -nodefaults and -no-user-config QEMU would add devices of its own and read the host's
  // configuration files. A GPU without a D-Bus display still gets OpenGL, through egl-headless.
  std::vector<std::string> a{plan.binary, "-nodefaults", "-no-user-config", "-display",
                             plan.dbusDisplay ? (gl ? "dbus,p2p=yes,gl=on" : "dbus,p2p=yes") : (gl ? "egl-headless" : "none")};
  auto add = [&a](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  // Bytes to MiB: 4294967296 becomes "4096M", and a remainder below 1 MiB is dropped. The same
  // text sizes -m and the memory backend below, which QEMU requires to agree.
  std::string memory = std::to_string(c.memorySize >> 20) + "M";
  bool virtiofs = false;
  for (auto& socket : plan.virtiofsSockets) virtiofs |= !socket.empty();
  bool vsockDevice = c.socketDevice && !plan.vsockDeviceSocket.empty();

  add({"-machine", plan.machineType});
  if (plan.accelerator == QemuLaunchPlan::Accelerator::kvm) {
    // The host CPU model needs hardware virtualization, so the TCG branch names a model only when
    // the plan has one.
    add({"-accel", "kvm", "-cpu", "host"});
  } else {
    add({"-accel", "tcg"});
    if (!plan.tcgCPU.empty()) add({"-cpu", plan.tcgCPU});
  }
  add({"-smp", std::to_string(c.cpuCount), "-m", memory});
  if (virtiofs || vsockDevice || !c.gpuDevices.empty()) {
    // vhost-user devices need guest memory the daemon can map.
    add({"-object", "memory-backend-memfd,id=mem,size=" + memory + ",share=on", "-numa", "node,memdev=mem"});
  }
  // A guest reboot ends the machine like a power-off; the owner decides what next.
  add({"-no-reboot"});
  if (plan.startPaused) add({"-S"});
  if (plan.incomingDeferred) add({"-incoming", "defer"});
  if (c.bootLoader) {
    // These three are whole arguments, not option strings, so their commas stay single. -append
    // goes out even for an empty command line.
    add({"-kernel", c.bootLoader->kernel.string()});
    if (c.bootLoader->initialRamdisk) add({"-initrd", c.bootLoader->initialRamdisk->string()});
    add({"-append", c.bootLoader->commandLine});
  }
  add({"-chardev", "socket,id=qmp,fd=" + std::to_string(plan.qmpDescriptor), "-mon", "chardev=qmp,mode=control"});

  for (std::size_t i = 0; i < c.blockDevices.size(); ++i) {
    const auto& disk = c.blockDevices[i];
    std::string id = "disk" + std::to_string(i);
    // if=none defines the back end alone; the -device below attaches it. The format is spelled out
    // so that QEMU does not probe the content, where a guest could write another format's header
    // into a raw disk.
    std::string drive = "if=none,id=" + id + ",file=" + qemuOptionValue(disk.path.string()) +
                        ",format=" + (disk.format == Config::DiskFormat::qcow2 ? "qcow2" : "raw") +
                        ",cache=writeback,discard=unmap";
    if (disk.readOnly) drive += ",readonly=on";
    add({"-drive", drive, "-device", "virtio-blk-pci,drive=" + id});
  }

  for (std::size_t i = 0; i < c.networkDevices.size(); ++i) {
    std::string id = "net" + std::to_string(i);
    const auto& device = c.networkDevices[i];
    if (std::holds_alternative<Config::FileHandleNetworkAttachment>(device.attachment)) {
      add({"-netdev", "dgram,id=" + id + ",local.type=fd,local.str=" + std::to_string(plan.networkDescriptors.at(i))});
    } else if (std::holds_alternative<Config::StreamNetworkAttachment>(device.attachment)) {
      add({"-netdev", "stream,id=" + id + ",addr.type=fd,addr.str=" + std::to_string(plan.networkDescriptors.at(i))});
    } else {
      // std::get throws for an attachment kind not handled here. QEMU runs no setup script for the
      // interface, so it has to be configured beforehand.
      const auto& bridged = std::get<Config::BridgedNetworkAttachment>(device.attachment);
      add({"-netdev", "tap,id=" + id + ",ifname=" + qemuOptionValue(bridged.interfaceName) + ",script=no,downscript=no"});
    }
    add({"-device", "virtio-net-pci,netdev=" + id + ",mac=" + plan.macAddresses.at(i)});
  }

  for (std::size_t i = 0; i < c.directoryShares.size(); ++i) {
    const auto& share = c.directoryShares[i];
    std::string id = "fs" + std::to_string(i);
    // One arm is a temporary, so the expression yields a copy, whose life the reference extends to
    // the end of the iteration.
    const auto& socket = i < plan.virtiofsSockets.size() ? plan.virtiofsSockets[i] : std::filesystem::path();
    if (!socket.empty()) {
      add({"-chardev", "socket,id=" + id + ",path=" + qemuOptionValue(socket.string()), "-device",
           "vhost-user-fs-pci,chardev=" + id + ",tag=" + share.tag});
    } else {
      // The virtiofs branch above does not look at readOnly; QemuMachine::launch gives read-only
      // shares an empty socket, so they come here, where QEMU itself refuses writes.
      std::string fsdev = "local,id=" + id + ",path=" + qemuOptionValue(share.hostPath.string()) + ",security_model=none";
      if (share.readOnly) fsdev += ",readonly=on";
      add({"-fsdev", fsdev, "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + share.tag});
    }
  }

  if (!c.displays.empty()) {
    // One virtio GPU with one scanout per display; QEMU sizes every output
    // from the first one's preferred mode.
    const auto& first = c.displays.front();
    add({"-device", "virtio-gpu-pci,max_outputs=" + std::to_string(c.displays.size()) +
                        ",xres=" + std::to_string(first.width) + ",yres=" + std::to_string(first.height)});
  }

  // Paravirtual GPUs after the display, so that their consoles follow its
  // outputs: vhost-user back ends of this process on connected sockets.
  for (std::size_t i = 0; i < c.gpuDevices.size(); ++i) {
    std::string id = "gpu" + std::to_string(i);
    add({"-chardev", "socket,id=" + id + ",fd=" + std::to_string(plan.gpuDescriptors.at(i)), "-device",
         "vhost-user-gpu-pci,chardev=" + id + ",max_outputs=" + std::to_string(c.gpuDevices[i].scanoutCount)});
  }

  if (c.audio) {
    // QEMU 7.2 has no virtio sound: an HD Audio codec with the requested streams.
    std::string codec = c.audio->output && c.audio->input ? "hda-duplex" : c.audio->output ? "hda-output" : "hda-micro";
    add({"-audiodev", plan.audioDriver + ",id=audio0", "-device", "intel-hda", "-device", codec + ",audiodev=audio0"});
  }

  if (c.usbKeyboard || c.usbPointer) {
    // The bus name usb.0 used below comes from this id.
    add({"-device", "qemu-xhci,id=usb"});
    if (c.usbKeyboard) add({"-device", "usb-kbd,bus=usb.0"});
    if (c.usbPointer) add({"-device", "usb-tablet,bus=usb.0"});
  }
  if (c.entropy) add({"-object", "rng-random,id=rng0,filename=/dev/urandom", "-device", "virtio-rng-pci,rng=rng0"});
  if (c.memoryBalloon) add({"-device", "virtio-balloon-pci,id=balloon0"});
  if (vsockDevice) {
    add({"-chardev", "socket,id=vsock0,path=" + qemuOptionValue(plan.vsockDeviceSocket.string()), "-device",
         "vhost-user-vsock-pci,chardev=vsock0"});
  } else if (c.socketDevice && plan.guestCID) {
    // The kernel device learns its CID from this option. A socket device with neither a socket
    // path nor a CID adds nothing.
    add({"-device", "vhost-vsock-pci,guest-cid=" + std::to_string(*plan.guestCID)});
  }
  if (!c.serialPorts.empty()) {
    // The console port is QEMU's standard input and output, which the
    // launcher connects to the configuration's two pipes.
    add({"-chardev", "stdio,id=con0,signal=off", "-device", "virtio-serial-pci,id=serial0", "-device",
         "virtconsole,chardev=con0"});
  }
  return a;
}

}  // namespace halcyte

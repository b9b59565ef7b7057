/*
 * Compares the arguments that qemuArguments builds with expected vectors written out in full,
 * element by element and in order, and checks the comma escaping alone. Each test fills a
 * configuration and a plan by hand, so no QEMU, socket or descriptor is needed and the numbers in
 * them are mere labels. Values that differ between configuration and plan, such as descriptor 17
 * against 4, show which of the two reaches the command line.
 */
#include "Platform/vm/qemu_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halcyte {
namespace {

using Config = VirtualMachineConfiguration;

// The command line of a session-like VM, whole: any change to a device, its
// options or their order shows here.
TEST(QemuCommandLine, SessionMachineGolden) {
  Config c;
  c.cpuCount = 4;
  // The ull suffix keeps the shift in 64 bits; 4 << 30 does not fit a 32-bit int. The result
  // appears as 4096M.
  c.memorySize = 4ull << 30;
  c.bootLoader = Config::LinuxBootLoader{"/data/vmlinuz", "/data/initrd", "console=hvc0 root=/dev/vda rw "};
  // The comma in the path must come out doubled, as session,,1.qcow2.
  c.blockDevices.push_back({"/run/clones/session,1.qcow2", false, Config::DiskFormat::qcow2});
  // 17 is the number in the launching process. The expected local.str is the plan's 4, the number
  // in the child.
  c.networkDevices.push_back({Config::FileHandleNetworkAttachment{17}, "02:68:6c:63:79:10"});
  c.directoryShares.push_back({"share", "/home/u/profile", false});
  // Read-only and paired with the empty second socket below, so this share becomes the 9p device
  // fs1 with readonly=on.
  c.directoryShares.push_back({"fonts", "/usr/share/fonts", true});
  c.displays.push_back({1920, 1120, 0});
  c.audio = Config::Audio{true, true};
  c.entropy = true;
  c.memoryBalloon = true;
  c.socketDevice = true;
  // The two pipe numbers do not show in the arguments, since the console is QEMU's standard input
  // and output.
  c.serialPorts.push_back({5, 6});
  c.usbKeyboard = true;
  c.usbPointer = true;

  // startPaused keeps its default, true, which accounts for the -S in the expected vector.
  QemuLaunchPlan plan;
  plan.accelerator = QemuLaunchPlan::Accelerator::kvm;
  plan.networkDescriptors = {4};
  plan.macAddresses = {"02:68:6c:63:79:10"};
  // With vsockDeviceSocket left empty, the CID selects the kernel's vhost-vsock device.
  plan.guestCID = 7;
  // One non-empty socket among the shares is enough to bring in the shared memory backend.
  plan.virtiofsSockets = {"/run/halcyte/qemu-abc/fs0.sock", ""};

  const std::vector<std::string> expected{
      "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
      "-machine", "q35", "-accel", "kvm", "-cpu", "host",
      "-smp", "4", "-m", "4096M",
      "-object", "memory-backend-memfd,id=mem,size=4096M,share=on", "-numa", "node,memdev=mem",
      "-no-reboot", "-S",
      "-kernel", "/data/vmlinuz", "-initrd", "/data/initrd", "-append", "console=hvc0 root=/dev/vda rw ",
      "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
      "-drive", "if=none,id=disk0,file=/run/clones/session,,1.qcow2,format=qcow2,cache=writeback,discard=unmap",
      "-device", "virtio-blk-pci,drive=disk0",
      "-netdev", "dgram,id=net0,local.type=fd,local.str=4",
      "-device", "virtio-net-pci,netdev=net0,mac=02:68:6c:63:79:10",
      "-chardev", "socket,id=fs0,path=/run/halcyte/qemu-abc/fs0.sock",
      "-device", "vhost-user-fs-pci,chardev=fs0,tag=share",
      "-fsdev", "local,id=fs1,path=/usr/share/fonts,security_model=none,readonly=on",
      "-device", "virtio-9p-pci,fsdev=fs1,mount_tag=fonts",
      "-device", "virtio-gpu-pci,max_outputs=1,xres=1920,yres=1120",
      "-audiodev", "none,id=audio0", "-device", "intel-hda", "-device", "hda-duplex,audiodev=audio0",
      "-device", "qemu-xhci,id=usb", "-device", "usb-kbd,bus=usb.0", "-device", "usb-tablet,bus=usb.0",
      "-object", "rng-random,id=rng0,filename=/dev/urandom", "-device", "virtio-rng-pci,rng=rng0",
      "-device", "virtio-balloon-pci,id=balloon0",
      "-device", "vhost-vsock-pci,guest-cid=7",
      "-chardev", "stdio,id=con0,signal=off", "-device", "virtio-serial-pci,id=serial0",
      "-device", "virtconsole,chardev=con0",
  };
  EXPECT_EQ(qemuArguments(c, plan), expected);
}

// The CPU count, the memory size and the plan's accelerator stay unset, so the expected 1, 512M
// and tcg also pin the defaults. Without a vhost-user device there is no memory backend.
TEST(QemuCommandLine, MinimalTCGMachineWithReadOnlyRawDiskAndBridgedNetwork) {
  Config c;
  // No ramdisk means no -initrd at all, while the empty command line still gives -append with an
  // empty argument.
  c.bootLoader = Config::LinuxBootLoader{"/k", std::nullopt, ""};
  c.blockDevices.push_back({"/base.img", true, Config::DiskFormat::raw});
  c.networkDevices.push_back({Config::BridgedNetworkAttachment{"tap0"}, std::nullopt});
  QemuLaunchPlan plan;
  plan.startPaused = false;
  plan.macAddresses = {"02:00:00:00:00:01"};
  // A bridged device does not read its descriptor, so -1 must not turn up in the output.
  plan.networkDescriptors = {-1};
  const std::vector<std::string> expected{
      "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none", "-machine", "q35", "-accel", "tcg",
      "-smp", "1", "-m", "512M", "-no-reboot", "-kernel", "/k", "-append", "",
      "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
      "-drive", "if=none,id=disk0,file=/base.img,format=raw,cache=writeback,discard=unmap,readonly=on",
      "-device", "virtio-blk-pci,drive=disk0",
      "-netdev", "tap,id=net0,ifname=tap0,script=no,downscript=no",
      "-device", "virtio-net-pci,netdev=net0,mac=02:00:00:00:00:01",
  };
  EXPECT_EQ(qemuArguments(c, plan), expected);
}

// The built-in NAT: a stream socket to a passt of the VM's own.
TEST(QemuCommandLine, StreamNetworkOnAHandedDescriptor) {
  Config c;
  c.bootLoader = Config::LinuxBootLoader{"/k", std::nullopt, ""};
  c.networkDevices.push_back({Config::StreamNetworkAttachment{12}, std::nullopt});
  QemuLaunchPlan plan;
  plan.macAddresses = {"02:00:00:00:00:02"};
  plan.networkDescriptors = {5};
  auto arguments = qemuArguments(c, plan);
  // Searches for one argument instead of comparing the whole vector, so changes to other devices
  // leave this test alone.
  auto netdev = std::find(arguments.begin(), arguments.end(), "stream,id=net0,addr.type=fd,addr.str=5");
  // Has to be an ASSERT: the lines below step from this iterator, which must not be the end.
  ASSERT_NE(netdev, arguments.end());
  // The neighbours are fixed by the order of the calls: the option one before, then -device one
  // after and its value two after.
  EXPECT_EQ(*(netdev - 1), "-netdev");
  EXPECT_EQ(*(netdev + 2), "virtio-net-pci,netdev=net0,mac=02:00:00:00:00:02");
}

// The kernel device must not appear here although a CID is set, because a non-empty
// vsockDeviceSocket takes precedence. The socket also brings in the shared memory backend without
// any share or GPU.
TEST(QemuCommandLine, UserSpaceVsockDeviceSharesGuestMemoryAndUsesItsSocket) {
  Config c;
  c.bootLoader = Config::LinuxBootLoader{"/k", std::nullopt, ""};
  c.socketDevice = true;
  QemuLaunchPlan plan;
  plan.startPaused = false;
  plan.guestCID = 9;
  // The comma checks that the chardev path is escaped too.
  plan.vsockDeviceSocket = "/run/vm,1/vsock-device.sock";
  const std::vector<std::string> expected{
      "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none", "-machine", "q35", "-accel", "tcg",
      "-smp", "1", "-m", "512M",
      "-object", "memory-backend-memfd,id=mem,size=512M,share=on", "-numa", "node,memdev=mem",
      "-no-reboot", "-kernel", "/k", "-append", "",
      "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
      "-chardev", "socket,id=vsock0,path=/run/vm,,1/vsock-device.sock", "-device", "vhost-user-vsock-pci,chardev=vsock0",
  };
  EXPECT_EQ(qemuArguments(c, plan), expected);
}

// Paravirtual GPUs: shared guest memory, each device's connected socket,
// after the display so that their consoles follow its outputs.
TEST(QemuCommandLine, GPUDevicesShareGuestMemoryAndFollowTheDisplay) {
  Config c;
  c.bootLoader = Config::LinuxBootLoader{"/k", std::nullopt, ""};
  c.displays.push_back({1024, 768, 0});
  // Descriptors 20 and 21 belong to the launching process and give way to the plan's 4 and 5. The
  // scanout counts 1 and 4 become each device's max_outputs.
  c.gpuDevices.push_back({20, 1, nullptr});
  c.gpuDevices.push_back({21, 4, nullptr});
  QemuLaunchPlan plan;
  plan.startPaused = false;
  // Together with a GPU this yields gl=on; without one the display would be plain dbus,p2p=yes.
  plan.dbusDisplay = true;
  plan.gpuDescriptors = {4, 5};
  const std::vector<std::string> expected{
      "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "dbus,p2p=yes,gl=on", "-machine", "q35",
      "-accel", "tcg", "-smp", "1", "-m", "512M",
      "-object", "memory-backend-memfd,id=mem,size=512M,share=on", "-numa", "node,memdev=mem",
      "-no-reboot", "-kernel", "/k", "-append", "",
      "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
      "-device", "virtio-gpu-pci,max_outputs=1,xres=1024,yres=768",
      "-chardev", "socket,id=gpu0,fd=4", "-device", "vhost-user-gpu-pci,chardev=gpu0,max_outputs=1",
      "-chardev", "socket,id=gpu1,fd=5", "-device", "vhost-user-gpu-pci,chardev=gpu1,max_outputs=4",
  };
  EXPECT_EQ(qemuArguments(c, plan), expected);
}

TEST(QemuCommandLine, CommasInValuesCannotAddOptions) {
  // Unescaped, this path would end at /a and switch readonly off as an option of its own.
  EXPECT_EQ(qemuOptionValue("/a,readonly=off,b"), "/a,,readonly=off,,b");
  EXPECT_EQ(qemuOptionValue("plain"), "plain");
}

}  // namespace
}  // namespace halcyte

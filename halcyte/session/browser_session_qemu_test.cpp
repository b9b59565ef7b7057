// The session window on a real QEMU machine under TCG: the distribution's
// kernel with its virtio GPU and USB input modules and a busybox initramfs
// whose shell runs on the framebuffer console. The console's text reaches the
// window, typed text reaches that shell (which reports it on the serial
// console), a click reaches the guest's tablet, and the close leaves no QEMU
// process, socket directory or clone behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <set>

#include "Platform/core/paths.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/qt_key_window_source.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "testing/busybox_guest.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_vm_network.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool spinQtUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct QemuLowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

// The pool's boot command runs it: a shell on the framebuffer
// console that reports each typed line on the serial console, and a reader
// of the tablet's events that reports the first left-button press there.
constexpr const char* kOnBoot = R"(#!/bin/sh
echo HALCYTE_NET_OK
for i in $(seq 100); do [ -e /dev/tty1 ] && [ -e /dev/fb0 ] && break; sleep 0.1; done
(
  exec </dev/tty1 >/dev/tty1 2>&1
  echo 'Halcyte test guest on its framebuffer console'
  while read -r line; do echo "guest typed: $line" >/dev/hvc0; done
) &
tablet=
for i in $(seq 100); do
  for e in /sys/class/input/event*; do
    grep -qi tablet "$e/device/name" 2>/dev/null && tablet=/dev/input/${e##*/}
  done
  [ -n "$tablet" ] && break
  sleep 0.1
done
if [ -n "$tablet" ]; then
  # One struct input_event (24 bytes here) per read, the device kept open;
  # its type and code are the 9th and 10th halfwords.
  (
    exec 3<"$tablet"
    while :; do
      set -- $(dd bs=24 count=1 <&3 2>/dev/null | od -An -tu2 -v)
      if [ "$9" = 1 ] && [ "${10}" = 272 ]; then echo 'guest clicked' >/dev/hvc0; break; fi
    done
  ) &
fi
echo "guest input ready: ${tablet:-no tablet}"
)";

// Distinct colours in the frame, up to `limit`: the console's text on its
// background gives several, an empty or black frame one.
std::size_t colours(const GuestFrame& frame, std::size_t limit = 8) {
  std::set<std::uint32_t> seen;
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(frame.pixels.data());
  std::size_t count = frame.pixels.size() / 4;
  for (std::size_t i = 0; i < count && seen.size() < limit; i += 7) seen.insert(pixels[i] & 0xffffff);
  return seen.size();
}

TEST(BrowserSessionOnQemu, ConsoleTypingAndClicksReachARealGuestAndTheCloseLeavesNothing) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || ::access("/usr/bin/qemu-img", X_OK) != 0)
    GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 and qemu-utils are not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  auto initramfs = testing::buildInitramfs(*kernel, why, {{"usr/local/bin/on-boot.sh", kOnBoot}},
                                           {"virtio-gpu", "xhci-pci", "usbhid", "hid-generic", "evdev"});
  if (!initramfs) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;

  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto storage = dir / "storage";
  fs::create_directories(storage);
  fs::copy_file(kernel->kernel, storage / "vmlinuz");
  ASSERT_TRUE(writeFileAtomically(storage / "initrd", *initramfs));
  ASSERT_TRUE(writeFileAtomically(storage / "linux-base.img", std::string(1 << 20, '\0')));
  ASSERT_TRUE(writeFileAtomically(storage / "image-version", "504"));

  QtMainExecutor executor;
  UserDefaults defaults{dir / "defaults.json"};
  defaults.set("vm.gpuTestOmitSoundDevice", true);
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  testing::FakeAlertPresenter alerts;
  std::set<pid_t> qemuProcesses;
  VMPoolEnvironment env{executor, defaults, host, macPool, std::make_shared<testing::FakeVMNetworkProvider>()};
  env.makeMachine = [&](VirtualMachineConfiguration configuration)
      -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
    // The session needs no guest agents here, so no socket device.
    configuration.socketDevice = false;
    configuration.memorySize = 256ull << 20;
    configuration.cpuCount = 1;
    QemuMachineOptions options;
    options.accelerator = QemuMachineOptions::Accelerator::tcg;
    options.socketRoot = dir.path();
    auto machine = QemuMachine::create(std::move(configuration), executor, options);
    if (!machine) return fail(machine.error());
    return std::shared_ptr<VirtualMachine>(std::move(*machine));
  };
  env.boot.bootLimit = 90s;  // TCG on a loaded machine
  VMPoolSettings settings;
  settings.storageDir = storage;
  settings.experimentalGPU = false;
  VMConfig config({1, "us", true, "en_US"});
  config.displayWidth = 640;
  config.displayHeight = 440;
  config.nativeChromeInset = 40;
  auto pool = VMPool::create(config, settings, std::move(env));

  // Booted straight, not claimed: this guest has no agent to take a session's settings.
  std::optional<WarmVM> warm;
  bool claimed = false;
  spawn(pool->bootVM(std::nullopt, std::nullopt), [&](std::optional<WarmVM> value, std::exception_ptr) {
    warm = std::move(value);
    claimed = true;
  });
  ASSERT_TRUE(spinQtUntil([&] { return claimed; }, 150s));
  ASSERT_TRUE(warm) << "the pool could not boot the guest";
  auto* machine = dynamic_cast<QemuMachine*>(warm->vm.get());
  ASSERT_NE(machine, nullptr);
  pid_t qemu = machine->processID();
  ASSERT_GT(qemu, 0);
  fs::path clone = warm->ephemeralDisk->ephemeralURL();
  std::weak_ptr<VirtualMachine> vmAlive = warm->vm;
  auto waiter = warm->serialWaiter;
  ASSERT_TRUE(spinQtUntil([&] { return waiter->bufferedText().find("guest input ready: /dev/input/") != std::string::npos; },
                         60s))
      << waiter->bufferedText();

  BrowserSessionWindow::Environment sessionEnv{executor, defaults, alerts, QtKeyWindowSource::shared(), {},
                                               std::make_shared<QemuLowPowerOff>()};
  sessionEnv.releaseVM = [pool](WarmVM vm) -> Task<bool> {
    auto releasing = pool->releaseResources(std::move(vm));
    co_return co_await releasing;
  };
  Profile profile("Work", "", ProfileColor::teal, ProfileSettings{});
  auto session = BrowserSessionWindow::create(sessionEnv, {*warm, config, profile});
  bool closed = false;
  session->onClosed = [&](BrowserSession&) { closed = true; };
  session->show();
  auto* view = session->precisionView();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(spinQtUntil([&] { return view->display() && view->display()->connected(); }, 30s));

  // The framebuffer console's text: more than the one colour of an empty frame.
  ASSERT_TRUE(spinQtUntil([&] { return colours(view->display()->frame()) > 1; }, 60s));
  QApplication::processEvents();
  QImage shown = session->window()->grab().toImage();
  std::set<QRgb> shownColours;
  for (int y = shown.height() / 4; y < shown.height(); y += 3)
    for (int x = 0; x < shown.width(); x += 3) shownColours.insert(shown.pixel(x, y));
  EXPECT_GT(shownColours.size(), 1u) << "the window shows no console text";

  // Typed text reaches the console's shell.
  view->setFocus();
  QTest::keyClicks(view, "hello");
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_TRUE(spinQtUntil([&] { return waiter->bufferedText().find("guest typed: hello") != std::string::npos; }, 60s))
      << waiter->bufferedText();

  // A click reaches the guest's tablet.
  QPoint at(view->width() / 2, view->height() / 2);
  QTest::mouseMove(view, at);
  QTest::mouseClick(view, Qt::LeftButton, {}, at);
  EXPECT_TRUE(spinQtUntil([&] { return waiter->bufferedText().find("guest clicked") != std::string::npos; }, 60s))
      << waiter->bufferedText();

  alerts.answer(0, true);
  session->window()->close();
  ASSERT_TRUE(spinQtUntil([&] { return closed; }, 60s));
  EXPECT_TRUE(session->hasReleasedVMResources());
  warm.reset();
  session.reset();
  spinQtUntil([&] { return vmAlive.expired(); }, 20s);
  EXPECT_TRUE(vmAlive.expired());
  EXPECT_TRUE(spinQtUntil([&] { return ::kill(qemu, 0) != 0; }, 20s)) << "QEMU outlived the window";
  EXPECT_FALSE(fs::exists(clone));

  bool shut = false;
  spawn(pool->shutdown(), [&](std::exception_ptr) { shut = true; });
  spinQtUntil([&] { return shut; }, 30s);
  // Nothing of the machine is left in the socket root but the pool's own files.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.is_socket()) << "a socket outlived the window: " << entry.path();
}

}  // namespace
}  // namespace halcyte

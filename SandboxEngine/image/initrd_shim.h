#pragma once

// The initramfs shim of build VMs: a copy of an initramfs with a small newc
// cpio archive appended (the kernel unpacks concatenated archives in order).
// The appended archive adds "/init.halcyte", an early init script that brings
// eth0 up through DHCP, clamps the MTU of every e* interface, prints its
// diagnostics to the console and then execs the original "/init", and a DHCP
// client hook that sets the MTU again on every later lease. Build VMs boot it
// with the kernel option "rdinit=/init.halcyte".

#include <cstdint>
#include <filesystem>
#include <string>

namespace halcyte::InitrdShim {

// Reads `original` whole (its error is thrown before anything is written),
// pads it with zero bytes to a multiple of 4, appends the archive for `mtu`,
// removes any file at `destination` (ignoring failure) and writes the result
// there (a write error is thrown, and no partial file is left behind).
// Errors are std::filesystem::filesystem_error.
void writeShimmedInitrd(const std::filesystem::path& original, int mtu, const std::filesystem::path& destination);

// The appended archive alone (for tests and callers that stream it).
std::string buildShimCpioSegment(int mtu);

// The two scripts the archive carries.
std::string earlyInitScript(int mtu);
std::string dhcpHookScript(int mtu);

}  // namespace halcyte::InitrdShim

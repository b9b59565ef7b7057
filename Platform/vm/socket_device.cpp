#include "Platform/vm/socket_device.h"

namespace halcyte {

std::string SocketDeviceFailure::description() const {
  switch (error) {
    case SocketDeviceError::deviceStopped:
      return "The virtual machine's socket device has stopped.";
    case SocketDeviceError::connectionRefused:
      return "The guest refused the connection.";
    case SocketDeviceError::handshakeFailed:
      return "The guest answered the connection with something unexpected.";
    case SocketDeviceError::timedOut:
      return "The guest did not answer the connection in time.";
    case SocketDeviceError::ioFailed:
      return "A socket of the virtual machine failed.";
  }
  return "A socket of the virtual machine failed.";
}

}  // namespace halcyte

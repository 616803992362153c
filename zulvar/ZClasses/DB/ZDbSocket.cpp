#include "ZClasses/DB/ZDbSocket.h"

#include <cstdint>

namespace zulvar {

bool ZDbOpenSocket(ZTcpClient* socket, const ZString& host, int port, int timeoutMs) {
  if (port < 1 || port > 65535 || !socket->Reopen() ||
      !socket->Connect(host, static_cast<uint16_t>(port), timeoutMs, nullptr)) {
    socket->Close();
    return false;
  }
  return true;
}

}  // namespace zulvar

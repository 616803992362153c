#include "ZClasses/DB/ZDbSocket.h"

#include <cstdint>

namespace zulvar {

bool ZDbOpenSocket(ZTcpClient* socket, const ZString& host, int port, int timeoutMs) {
  // A server may answer one write of ours in several small writes (the
  // MySQL client's identity question and statement): through a relay that
  // keeps the small-packet delay (ssh port forwarding, socat), the later
  // ones wait for our acknowledgement of the first.
  socket->SetAckAtOnce(true);
  if (port < 1 || port > 65535 || !socket->Reopen() ||
      !socket->Connect(host, static_cast<uint16_t>(port), timeoutMs, nullptr)) {
    socket->Close();
    return false;
  }
  return true;
}

}  // namespace zulvar

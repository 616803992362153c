// The connect step every wire-protocol database client shares: a fresh
// socket for each connection, a port checked before use, and a socket left
// closed when the connection fails. Each client words its own error.
#pragma once

#include "ZClasses/Net/ZTcpClient.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Reopens *socket and connects it to host:port within timeoutMs. False, the
// socket closed, for a port outside 1..65535 or when no connection is made.
bool ZDbOpenSocket(ZTcpClient* socket, const ZString& host, int port, int timeoutMs);

}  // namespace zulvar

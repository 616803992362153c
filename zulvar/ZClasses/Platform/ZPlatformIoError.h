// System error numbers (errno and getaddrinfo's EAI_ codes) to the negative
// I/O codes listed in Platform/ZIoError.h.
#pragma once

namespace zulvar {

// The I/O code of an errno value; -1 for 0 and for every number without a
// code of its own.
int OsErrorToIo(int err);
// The I/O code of a getaddrinfo result (its EAI_ numbers overlap errno's, so
// they have their own function): -50 for the lookup failures, -31 for
// EAI_MEMORY, the errno mapping for EAI_SYSTEM, else -1.
int GaiErrorToIo(int gaiError);
// OsErrorToIo of the calling thread's last error (SocketLastError).
int LastIoError();
// OsErrorToIo of an error read with SO_ERROR when it is positive, else -1
// (0 means no error and -1 a failed read: neither names a failure).
int SocketErrorToIo(int err);

}  // namespace zulvar

// errno to I/O codes. Linux names each condition once, so the table is the
// errno counterpart of each code's meaning.
#include "ZClasses/Platform/ZPlatformIoError.h"

#include <netdb.h>

#include <cerrno>

#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZPlatformSocket.h"

namespace zulvar {

// Several errno values may share one code, so the mapping cannot be turned back: EACCES and EPERM
// both give kIoAccessDenied. A new label must differ in number from those present, or the switch
// does not compile.
int OsErrorToIo(int err) {
  switch (err) {
    case ETIMEDOUT: return kIoTimedOut;
    case ECANCELED: return kIoCancelled;
    case ECONNREFUSED: return kIoRefused;
    case ECONNRESET:
    case ENETRESET: return kIoReset;
    case ECONNABORTED: return kIoAborted;
    case EHOSTUNREACH:
    case EHOSTDOWN: return kIoHostUnreachable;
    case ENETUNREACH: return kIoNetUnreachable;
    case ENETDOWN: return kIoNetDown;
    case ENOTCONN: return kIoNotConnected;
    case EISCONN: return kIoAlreadyConnected;
    case EALREADY:
    case EINPROGRESS: return kIoInProgress;
    case ESHUTDOWN: return kIoShutDown;
    case EPIPE: return kIoBrokenPipe;
    case EADDRINUSE: return kIoAddrInUse;
    case EADDRNOTAVAIL: return kIoAddrNotAvailable;
    case EAFNOSUPPORT:
    case EPFNOSUPPORT: return kIoFamilyNotSupported;
    case ENOTSOCK: return kIoNotSocket;
    case EMSGSIZE: return kIoMessageTooLong;
    // A separate EWOULDBLOCK label would be a duplicate case here.
    case EAGAIN: return kIoWouldBlock;  // EWOULDBLOCK is the same number
    case EINTR: return kIoInterrupted;
    case EINVAL: return kIoInvalidArgument;
    case EACCES:
    case EPERM: return kIoAccessDenied;
    case ENOENT: return kIoNotFound;
    case EEXIST: return kIoExists;
    case ENOTDIR: return kIoNotDirectory;
    case ENOTEMPTY: return kIoDirNotEmpty;
    case EMFILE:
    case ENFILE: return kIoTooManyFiles;
    case ENOMEM:
    case ENOBUFS: return kIoNoMemory;
    case ENOSPC:
    case EDQUOT: return kIoDiskFull;
    case EROFS: return kIoWriteProtected;
    case EBUSY:
    case ETXTBSY: return kIoBusy;
    case ENAMETOOLONG: return kIoNameTooLong;
    case ELOOP: return kIoTooManyLinks;
    case EXDEV: return kIoCrossDevice;
    case EBADF: return kIoBadHandle;
    default: return kIoOther;
  }
}

// Meant for a result that reports a failure: 0, getaddrinfo's success, has no case and would come
// out as kIoOther.
int GaiErrorToIo(int gaiError) {
  switch (gaiError) {
    case EAI_NONAME:
    case EAI_AGAIN:
    case EAI_FAIL:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return kIoHostLookupFailed;
    case EAI_MEMORY: return kIoNoMemory;
    // EAI_SYSTEM says that the real cause is in errno, so this must run before another call on the
    // thread can overwrite it. With errno at ENETDOWN the result is kIoNetDown.
    case EAI_SYSTEM: return OsErrorToIo(errno);
    default: return kIoOther;
  }
}

// Call it straight after the failing call, since later calls may replace the thread's last error.
int LastIoError() { return OsErrorToIo(SocketLastError()); }

// A positive value such as ECONNREFUSED goes through the table and gives kIoRefused.
int SocketErrorToIo(int err) { return err > 0 ? OsErrorToIo(err) : kIoOther; }

}  // namespace zulvar

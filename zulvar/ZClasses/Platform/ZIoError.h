// The negative I/O codes: one small vocabulary for operating-system failures
// that the socket, TLS and HTTP layers pass upwards unchanged. The mapping
// from the system's own error numbers lives in the Linux layer
// (Platform/ZPlatformIoError.h); the asynchronous socket also produces some
// codes directly (time-out, cancelled, closed, bad argument, out of memory).
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformIoError.h"

namespace zulvar {

enum ZIoCode : int {
  kIoOther = -1,
  kIoTimedOut = -2,
  kIoCancelled = -3,
  kIoRefused = -4,
  kIoReset = -5,
  kIoAborted = -6,
  kIoHostUnreachable = -7,
  kIoNetUnreachable = -8,
  kIoNetDown = -9,
  kIoNotConnected = -10,
  kIoAlreadyConnected = -11,
  kIoInProgress = -12,
  kIoShutDown = -13,
  kIoBrokenPipe = -14,
  kIoAddrInUse = -15,
  kIoAddrNotAvailable = -16,
  kIoFamilyNotSupported = -17,
  kIoNotSocket = -18,
  kIoMessageTooLong = -19,
  kIoWouldBlock = -20,
  kIoInterrupted = -21,
  kIoInvalidArgument = -22,
  kIoAccessDenied = -23,
  kIoNotFound = -25,
  kIoExists = -26,
  kIoNotDirectory = -28,
  kIoDirNotEmpty = -29,
  kIoTooManyFiles = -30,
  kIoNoMemory = -31,
  kIoDiskFull = -32,
  kIoWriteProtected = -33,
  kIoBusy = -34,
  kIoNameTooLong = -35,
  kIoTooManyLinks = -36,
  kIoCrossDevice = -37,
  kIoBadHandle = -40,
  kIoHostLookupFailed = -50,
};

}  // namespace zulvar

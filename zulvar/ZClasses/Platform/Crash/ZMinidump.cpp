/*
 * Writes a crash dump front to back through a small Writer that counts the file position.
 * CrashWriteMinidump first reserves a zeroed header and directory, then emits each block and
 * remembers its size and offset as a Location; blocks that others point to, such as the stack,
 * context and module names, go out before the records that hold their offsets. At the end it seeks
 * back and fills in the header and directory. Work buffers are static and shared, so only one dump
 * may be written at a time. CrashPrepareMinidump must run earlier, outside the handler, and the
 * mappings snapshot must already be taken, because stack, modules and maps text come from it.
 */
#include "ZClasses/Platform/Crash/ZMinidump.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include "ZClasses/Platform/Crash/ZCrashMaps.h"
#include "ZClasses/Platform/Crash/ZCrashOutput.h"

namespace zulvar {

namespace {

// File header: signature "MDMP" and version 0xA793 (implementation 0).
constexpr uint32_t kSignature = 0x504D444D;
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
// Sizes the header block as well as the types and locs arrays in CrashWriteMinidump, so a new
// stream needs a change in all three places.
constexpr uint32_t kStreamCount = 7;

// System information: x86-64 processor, Linux as the platform.
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kSystemInfoSize = 56;

// Thread context of x86-64 (1232 bytes) and the offsets of its fields.
constexpr uint32_t kContextSize = 1232;
constexpr uint32_t kContextFlags = 0x0010000F;  // x86-64: control, integer, segments, floating point
constexpr uint32_t kCtxFlagsAt = 0x30, kCtxMxCsrAt = 0x34, kCtxSegCsAt = 0x38, kCtxSegFsAt = 0x3E, kCtxSegGsAt = 0x40,
                   kCtxSegSsAt = 0x42, kCtxEFlagsAt = 0x44, kCtxRaxAt = 0x78, kCtxRipAt = 0xF8, kCtxFxSaveAt = 0x100;
constexpr uint32_t kFxSaveSize = 512;

constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kMemoryDescriptorSize = 16;
constexpr uint32_t kMiscInfoSize = 24;
constexpr uint32_t kMiscProcessId = 1;
// CodeView record of an ELF module: "BpEL" then the build id.
constexpr uint32_t kCvSignatureElf = 0x4270454C;

// Modules past this count are left out of the dump; the list then holds the first ones in mapping
// order.
constexpr int kMaxModules = 1024;
constexpr uint64_t kStackCapture = 256 * 1024;
// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer,
// so they are captured too.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kAroundIp = 256;
constexpr int kMaxBuildId = 64;

uint16_t g_kernelMajor = 0, g_kernelMinor = 0, g_kernelBuild = 0;
uint8_t g_processors = 1;

uint8_t g_context[kContextSize];
uint8_t g_scratch[kModuleSize + 8];
uint8_t g_zeros[4096];
uint16_t g_utf16[1024];

// Where a block lies in the file: its byte count and its offset from the file's start, in the
// order size, offset that the format's records use.
struct Location {
  uint32_t size;
  uint32_t rva;
};

// Filled in two steps: CollectModules sets base and size, then CrashWriteMinidump sets name and cv
// once those blocks are written.
struct ModuleEntry {
  uint64_t base;
  uint64_t size;
  Location name;
  Location cv;
};
ModuleEntry g_modules[kMaxModules];

// pos is the offset of the next byte and becomes the rva of the block written there. ok turns
// false at the first failure and stays so, while writing goes on.
struct Writer {
  int fd;
  uint32_t pos;
  bool ok;
};

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void Emit(Writer* w, const void* data, uint32_t n) {
  if (!CrashWrite(w->fd, data, n)) w->ok = false;
  // Advances even after a failed write, so that later offsets keep to the planned layout.
  w->pos += n;
}

void EmitZeros(Writer* w, uint32_t n) {
  while (n > 0) {
    uint32_t k = n > sizeof g_zeros ? sizeof g_zeros : n;
    Emit(w, g_zeros, k);
    n -= k;
  }
}

void Align8(Writer* w) {
  // After the 116-byte header block (32 + 7 * 12) this adds 4 zeros and moves pos to 120.
  if (w->pos % 8) EmitZeros(w, 8 - w->pos % 8);
}

// Copies process memory the snapshot marks readable; a write the kernel
// refuses part-way is padded so every later offset stays true. The raw
// system call, not the library's write: the bytes are copied as they are,
// whatever a memory checker thinks of them.
Location EmitMemory(Writer* w, uint64_t address, uint64_t length) {
  Align8(w);
  // The size is the full length asked for; it holds even after a refused write, because the rest
  // is padded with zeros below.
  Location loc{static_cast<uint32_t>(length), w->pos};
  const char* p = reinterpret_cast<const char*>(address);
  uint64_t left = length;
  while (left > 0) {
    long n = ::syscall(SYS_write, w->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<uint64_t>(n);
  }
  w->pos += static_cast<uint32_t>(length - left);
  if (left > 0) {
    w->ok = false;
    EmitZeros(w, static_cast<uint32_t>(left));
  }
  return loc;
}

// MINIDUMP_STRING: byte length (without the terminator), UTF-16 text, NUL.
Location EmitString(Writer* w, const char* text, int length) {
  Align8(w);
  Location loc{0, w->pos};
  int units = 0;
  int i = 0;
  // Stopping at 1022 units leaves room for a surrogate pair begun at 1021 and for the terminator
  // at index 1023. Longer text is cut.
  while (i < length && units < static_cast<int>(sizeof g_utf16 / 2) - 2) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    uint32_t cp = c;
    // The lead byte tells how many continuation bytes follow. 0xC3 0xA9 gives extra 1, then (0x03
    // << 6) | 0x29 = 0xE9. A sequence cut off by the end of the text, or a stray continuation
    // byte, becomes U+FFFD and uses up one byte.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra > 0 && i + extra < length) {
      cp = c & (0x3F >> extra);
      for (int k = 1; k <= extra; k++) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    } else if (c >= 0x80) {
      cp = 0xFFFD;
      extra = 0;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      // Code points past 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, which gives
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      g_utf16[units++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      g_utf16[units++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      g_utf16[units++] = static_cast<uint16_t>(cp);
    }
  }
  uint32_t bytes = static_cast<uint32_t>(units) * 2;
  uint8_t head[4];
  Put32(head, bytes);
  Emit(w, head, 4);
  g_utf16[units] = 0;
  Emit(w, g_utf16, bytes + 2);
  loc.size = 4 + bytes + 2;
  return loc;
}

// Builds the thread context in g_context from the fault record. Without a signal context or
// floating-point state, the FXSAVE area and MXCSR stay zero.
void FillContext(const ZFaultRecord* f) {
  std::memset(g_context, 0, sizeof g_context);
  const ZFaultRegisters& r = f->regs;
  Put32(g_context + kCtxFlagsAt, kContextFlags);
  Put16(g_context + kCtxSegCsAt, r.cs);
  Put16(g_context + kCtxSegFsAt, r.fs);
  Put16(g_context + kCtxSegGsAt, r.gs);
  Put16(g_context + kCtxSegSsAt, r.ss);
  Put32(g_context + kCtxEFlagsAt, static_cast<uint32_t>(r.eflags));
  // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8 to R15, then Rip.
  const uint64_t regs[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi,
                           r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
  // The array order is the file's order: rsp, at index 4, lands at 0x78 + 32 = 0x98, and r15 ends
  // right before Rip at 0xF8.
  for (int i = 0; i < 16; i++) Put64(g_context + kCtxRaxAt + 8 * i, regs[i]);
  Put64(g_context + kCtxRipAt, r.rip);
  const ucontext_t* uc = static_cast<const ucontext_t*>(f->context);
  if (uc && uc->uc_mcontext.fpregs) {
    // The kernel saves the FXSAVE image, the same 512 bytes the context holds.
    std::memcpy(g_context + kCtxFxSaveAt, uc->uc_mcontext.fpregs, kFxSaveSize);
    Put32(g_context + kCtxMxCsrAt, uc->uc_mcontext.fpregs->mxcsr);
  }
}

// The modules: each file mapped with its ELF header at file offset 0, sized
// over the run of mappings of the same file.
int CollectModules() {
  int count = 0;
  int n = CrashMappingCount();
  for (int i = 0; i < n && count < kMaxModules; i++) {
    const ZCrashMapping* m = CrashMappingAt(i);
    const char* path = CrashMappingPath(m);
    if (!path || path[0] != '/' || m->offset != 0 || !m->readable) continue;
    // Readability is tested first, since touching an unreadable page here would fault inside the
    // crash handler.
    if (!CrashIsReadable(m->start, 4) || std::memcmp(reinterpret_cast<const void*>(m->start), "\177ELF", 4) != 0)
      continue;
    uint64_t end = m->end;
    // Extends the module over directly following mappings with the same path. The first mapping of
    // another file, or one without a path, ends the run. The later segments do not start modules
    // of their own as long as their file offset is not 0.
    for (int k = i + 1; k < n; k++) {
      const ZCrashMapping* next = CrashMappingAt(k);
      const char* p2 = CrashMappingPath(next);
      if (!p2 || next->pathLength != m->pathLength || std::memcmp(p2, path, m->pathLength) != 0) break;
      end = next->end;
    }
    g_modules[count].base = m->start;
    g_modules[count].size = end - m->start;
    count++;
  }
  return count;
}

const ZCrashMapping* MappingOf(uint64_t address) {
  int n = CrashMappingCount();
  for (int i = 0; i < n; i++) {
    const ZCrashMapping* m = CrashMappingAt(i);
    // The end address is exclusive, so an address equal to it belongs to the next mapping, if any.
    if (m->start <= address && address < m->end) return m;
  }
  return nullptr;
}

// Finds the path again from the base address, as ModuleEntry does not keep it. The length is 0 and
// the result null when no mapping holds base.
const char* PathOfModule(uint64_t base, int* length) {
  const ZCrashMapping* m = MappingOf(base);
  *length = m ? m->pathLength : 0;
  return m ? CrashMappingPath(m) : nullptr;
}

}  // namespace

void CrashPrepareMinidump() {
  struct utsname u;
  if (::uname(&u) == 0) {
    // "6.1.0-18-amd64": major, minor and the first number after them.
    const char* p = u.release;
    uint16_t parts[3] = {0, 0, 0};
    // Stops after three numbers, so "6.1.0-18-amd64" gives 6, 1, 0 and the 18 is not read. Parts
    // the text lacks stay 0.
    for (int i = 0; i < 3 && *p; i++) {
      while (*p >= '0' && *p <= '9') parts[i] = static_cast<uint16_t>(parts[i] * 10 + (*p++ - '0'));
      while (*p && (*p < '0' || *p > '9')) p++;
    }
    g_kernelMajor = parts[0];
    g_kernelMinor = parts[1];
    g_kernelBuild = parts[2];
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The stream has one byte for the count, so it is held between 1 and 255; a failed query counts
  // as 1.
  g_processors = static_cast<uint8_t>(cpus <= 0 ? 1 : cpus > 255 ? 255 : cpus);
}

// The descriptor must be seekable and stand at the start of an empty file: offsets count from 0,
// and the header is written last over its placeholder. A failed block does not stop the dump; the
// remaining blocks are still tried and the result is false.
bool CrashWriteMinidump(int fd, const ZFaultRecord* f) {
  if (fd < 0 || !f) return false;
  Writer w{fd, 0, true};
  uint8_t header[kHeaderSize + kStreamCount * kDirectoryEntrySize];
  std::memset(header, 0, sizeof header);
  Emit(&w, header, sizeof header);  // filled in at the end

  // System information and its (empty) service-pack string.
  Align8(&w);
  Location sysInfo{kSystemInfoSize, w.pos};
  uint8_t si[kSystemInfoSize];
  std::memset(si, 0, sizeof si);
  Put16(si + 0, kArchitectureAmd64);
  Put16(si + 2, 6);  // processor level
  si[6] = g_processors;
  Put32(si + 8, g_kernelMajor);
  Put32(si + 12, g_kernelMinor);
  Put32(si + 16, g_kernelBuild);
  Put32(si + 20, kPlatformLinux);
  // The string starts exactly here: pos is a multiple of 8 and so is 56, so EmitString adds no
  // padding. With pos 120 the string is at 176.
  Put32(si + 24, w.pos + kSystemInfoSize);  // CSD version string follows
  Emit(&w, si, sizeof si);
  EmitString(&w, "", 0);

  FillContext(f);
  Align8(&w);
  Location context{kContextSize, w.pos};
  Emit(&w, g_context, kContextSize);

  // The thread's stack from just below the stack pointer (the red zone) up
  // to the end of its mapping, at most kStackCapture bytes.
  uint64_t stackStart = 0;
  Location stack{0, 0};
  const ZCrashMapping* sm = MappingOf(f->regs.rsp);
  if (sm && sm->readable) {
    // Starts 128 bytes below rsp, but not before the mapping, whose lower neighbour may be
    // unreadable. If rsp lies in no readable mapping, the stack stays empty and the dump goes on.
    stackStart = f->regs.rsp - kRedZone < sm->start ? sm->start : f->regs.rsp - kRedZone;
    uint64_t end = sm->end - stackStart > kStackCapture ? stackStart + kStackCapture : sm->end;
    stack = EmitMemory(&w, stackStart, end - stackStart);
  }
  uint64_t ipStart = f->regs.rip > kAroundIp ? f->regs.rip - kAroundIp : 0;
  Location ipMemory{0, 0};
  // Takes 256 bytes on each side of rip, all or nothing: rip 0x401234 gives 0x401134 up to
  // 0x401334. A rip of 0, as after a call through a null pointer, has no code to save.
  if (f->regs.rip != 0 && CrashIsReadable(ipStart, 2 * kAroundIp)) ipMemory = EmitMemory(&w, ipStart, 2 * kAroundIp);

  // One thread: id, suspend count, priority class, priority, TEB, stack
  // descriptor, context location.
  Align8(&w);
  Location threads{4 + kThreadSize, w.pos};
  uint8_t th[4 + kThreadSize];
  std::memset(th, 0, sizeof th);
  Put32(th, 1);
  Put32(th + 4, f->threadId);
  Put64(th + 4 + 24, stackStart);
  Put32(th + 4 + 32, stack.size);
  // The thread entry only points to the stack bytes and context, which is why both were written
  // before it.
  Put32(th + 4 + 36, stack.rva);
  Put32(th + 4 + 40, context.size);
  Put32(th + 4 + 44, context.rva);
  Emit(&w, th, sizeof th);

  Align8(&w);
  Location exception{kExceptionStreamSize, w.pos};
  uint8_t ex[kExceptionStreamSize];
  std::memset(ex, 0, sizeof ex);
  Put32(ex, f->threadId);
  Put32(ex + 8, static_cast<uint32_t>(f->signal));
  Put32(ex + 12, static_cast<uint32_t>(f->code));
  Put64(ex + 24, f->address);
  Put32(ex + 160, context.size);
  // Points to the same context block as the thread entry, so the registers are stored once.
  Put32(ex + 164, context.rva);
  Emit(&w, ex, sizeof ex);

  int modules = CollectModules();
  uint8_t cv[4 + kMaxBuildId];
  // Names and build-id records go out before the module list, whose fixed-size entries must lie
  // together and need their offsets. A 20-byte build id makes a 24-byte record.
  for (int i = 0; i < modules; i++) {
    int len = 0;
    const char* path = PathOfModule(g_modules[i].base, &len);
    g_modules[i].name = EmitString(&w, path ? path : "", len);
    int idLen = CrashBuildIdAt(g_modules[i].base, cv + 4, kMaxBuildId);
    Put32(cv, kCvSignatureElf);
    Align8(&w);
    g_modules[i].cv = Location{static_cast<uint32_t>(4 + idLen), w.pos};
    Emit(&w, cv, 4 + static_cast<uint32_t>(idLen));
  }
  Align8(&w);
  Location moduleList{4 + kModuleSize * static_cast<uint32_t>(modules), w.pos};
  uint8_t countField[4];
  Put32(countField, static_cast<uint32_t>(modules));
  Emit(&w, countField, 4);
  for (int i = 0; i < modules; i++) {
    uint8_t* m = g_scratch;
    std::memset(m, 0, kModuleSize);
    Put64(m, g_modules[i].base);
    Put32(m + 8, static_cast<uint32_t>(g_modules[i].size));
    Put32(m + 20, g_modules[i].name.rva);
    Put32(m + 76, g_modules[i].cv.size);
    Put32(m + 80, g_modules[i].cv.rva);
    Emit(&w, m, kModuleSize);
  }

  // Memory list: the stack (again, as readers look memory up here) and the
  // bytes around the instruction pointer.
  Align8(&w);
  // The count comes before the descriptors, so its conditions must match the two tests below.
  uint32_t ranges = (stack.size ? 1 : 0) + (ipMemory.size ? 1 : 0);
  Location memoryList{4 + kMemoryDescriptorSize * ranges, w.pos};
  Put32(countField, ranges);
  Emit(&w, countField, 4);
  uint8_t md[kMemoryDescriptorSize];
  if (stack.size) {
    Put64(md, stackStart);
    Put32(md + 8, stack.size);
    // Refers to the bytes already written for the thread; the stack is not stored twice.
    Put32(md + 12, stack.rva);
    Emit(&w, md, sizeof md);
  }
  if (ipMemory.size) {
    Put64(md, ipStart);
    Put32(md + 8, ipMemory.size);
    Put32(md + 12, ipMemory.rva);
    Emit(&w, md, sizeof md);
  }

  Align8(&w);
  Location misc{kMiscInfoSize, w.pos};
  uint8_t mi[kMiscInfoSize];
  std::memset(mi, 0, sizeof mi);
  Put32(mi, kMiscInfoSize);
  Put32(mi + 4, kMiscProcessId);
  Put32(mi + 8, CrashProcessId());
  Emit(&w, mi, sizeof mi);

  uint32_t mapsLength = 0;
  const char* maps = CrashMapsText(&mapsLength);
  Align8(&w);
  Location mapsText{mapsLength, w.pos};
  Emit(&w, maps, mapsLength);

  // Header and directory.
  Put32(header, kSignature);
  Put32(header + 4, kVersion);
  Put32(header + 8, kStreamCount);
  Put32(header + 12, kHeaderSize);
  const uint32_t types[kStreamCount] = {kSystemInfoStream, kThreadListStream, kExceptionStream, kModuleListStream,
                                        kMemoryListStream, kMiscInfoStream,   kLinuxMapsStream};
  // Must stay in the same order as types: entry i of both forms one directory entry.
  const Location locs[kStreamCount] = {sysInfo, threads, exception, moduleList, memoryList, misc, mapsText};
  for (uint32_t i = 0; i < kStreamCount; i++) {
    uint8_t* d = header + kHeaderSize + i * kDirectoryEntrySize;
    Put32(d, types[i]);
    Put32(d + 4, locs[i].size);
    Put32(d + 8, locs[i].rva);
  }
  // Going back to offset 0 fails on a pipe, for example, and the dump then keeps its zeroed
  // header.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!CrashWrite(fd, header, sizeof header)) return false;
  return w.ok;
}

}  // namespace zulvar

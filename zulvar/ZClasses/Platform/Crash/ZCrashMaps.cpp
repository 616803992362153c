/*
 * Copies /proc/self/maps into a static buffer, parses it into a static array of mappings and
 * answers address questions from that array. CrashTakeMapsSnapshot has to run first, because until
 * then each lookup finds nothing. Paths are not copied out: a mapping holds an offset into the
 * text, so the text and the array belong to the same snapshot. The stack walk and the build id
 * reader look at raw memory only after CrashIsReadable has found the range in the snapshot.
 */
#include "ZClasses/Platform/Crash/ZCrashMaps.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace zulvar {

namespace {

// Big enough for a process with a web engine loaded (a few thousand lines);
// a longer map is cut, and the mappings past the cut count as unknown.
constexpr uint32_t kMapsTextSize = 512 * 1024;
constexpr int kMaxMappings = 8192;

char g_mapsText[kMapsTextSize];
uint32_t g_mapsLength = 0;
ZCrashMapping g_mappings[kMaxMappings];
int g_mappingCount = 0;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Moves p past the digits and gives 0 when there are none, so the caller checks the character that
// follows.
uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end && IsHex(*p)) {
    char c = *p++;
    // Setting bit 0x20 lowers a letter: 'B' becomes 'b' and gives 11.
    int d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

void SkipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') p++;
}

void SkipWord(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') p++;
}

// One line: "start-end perms offset dev inode   path".
void ParseLine(const char* p, const char* end) {
  if (g_mappingCount >= kMaxMappings) return;
  ZCrashMapping m;
  std::memset(&m, 0, sizeof m);
  m.start = ParseHex(p, end);
  if (p >= end || *p != '-') return;
  p++;
  m.end = ParseHex(p, end);
  SkipSpaces(p, end);
  // The permissions are four characters such as "r-xp"; reading p[0] to p[2] needs them to be
  // there.
  if (end - p < 4) return;
  m.readable = p[0] == 'r';
  m.executable = p[2] == 'x';
  SkipWord(p, end);
  SkipSpaces(p, end);
  m.offset = ParseHex(p, end);
  SkipSpaces(p, end);
  SkipWord(p, end);  // device
  SkipSpaces(p, end);
  SkipWord(p, end);  // inode
  SkipSpaces(p, end);
  // The path is the rest of the line, so one that contains spaces stays whole.
  if (p < end && *p != '\n') {
    const char* q = p;
    while (q < end && *q != '\n') q++;
    m.pathAt = static_cast<uint32_t>(p - g_mapsText);
    uint64_t len = static_cast<uint64_t>(q - p);
    m.pathLength = static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
  }
  // An empty or reversed range would break the binary search in FindMapping.
  if (m.end <= m.start) return;
  g_mappings[g_mappingCount++] = m;
}

// Finds the first mapping that ends above the address, then checks that it also starts at or below
// it. This needs the array in rising order without overlaps, the order in which the kernel lists
// mappings. With [0x1000, 0x2000) and [0x3000, 0x4000), address 0x2000 lands on the second, whose
// start is higher, so the result is null.
const ZCrashMapping* FindMapping(uint64_t address) {
  int lo = 0, hi = g_mappingCount;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (g_mappings[mid].end <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < g_mappingCount && g_mappings[lo].start <= address) return &g_mappings[lo];
  return nullptr;
}

// Two mappings without a path do not match, so anonymous memory is never joined into a module.
bool SamePath(const ZCrashMapping& a, const ZCrashMapping& b) {
  return a.pathLength == b.pathLength && a.pathLength > 0 &&
         std::memcmp(g_mapsText + a.pathAt, g_mapsText + b.pathAt, a.pathLength) == 0;
}

bool IsExecutableAddress(uint64_t address) {
  const ZCrashMapping* m = FindMapping(address);
  return m && m->executable;
}

// Stack words are read as they are, whatever a memory checker thinks of them.
__attribute__((no_sanitize_address)) uint64_t ReadWord(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

}  // namespace

bool CrashTakeMapsSnapshot() {
  g_mapsLength = 0;
  g_mappingCount = 0;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel hands the map out in pieces, so reading goes on until 0 or an error. One byte is
  // kept back for the terminating NUL.
  while (g_mapsLength < kMapsTextSize - 1) {
    ssize_t n = ::read(fd, g_mapsText + g_mapsLength, kMapsTextSize - 1 - g_mapsLength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_mapsLength += static_cast<uint32_t>(n);
  }
  ::close(fd);
  g_mapsText[g_mapsLength] = 0;
  // A cut last line is dropped rather than misread.
  uint32_t usable = g_mapsLength;
  while (usable > 0 && g_mapsText[usable - 1] != '\n') usable--;
  g_mapsLength = usable;
  const char* p = g_mapsText;
  const char* end = g_mapsText + usable;
  while (p < end) {
    const char* eol = p;
    while (eol < end && *eol != '\n') eol++;
    ParseLine(p, eol);
    p = eol + 1;
  }
  return g_mappingCount > 0;
}

const char* CrashMapsText(uint32_t* length) {
  if (length) *length = g_mapsLength;
  return g_mapsText;
}

int CrashMappingCount() { return g_mappingCount; }

const ZCrashMapping* CrashMappingAt(int i) { return (i >= 0 && i < g_mappingCount) ? &g_mappings[i] : nullptr; }

const char* CrashMappingPath(const ZCrashMapping* m) {
  return (m && m->pathLength > 0) ? g_mapsText + m->pathAt : nullptr;
}

bool CrashIsReadable(uint64_t address, uint64_t length) {
  if (length == 0) return true;
  // A range that wraps past the top of the address space would make end smaller than at and skip
  // the loop.
  if (address + length < address) return false;
  uint64_t at = address;
  const uint64_t end = address + length;
  while (at < end) {
    const ZCrashMapping* m = FindMapping(at);
    if (!m || !m->readable) return false;
    // FindMapping returned a mapping that ends above at, so each round moves forward. A range may
    // cross adjacent mappings, but a hole between them ends it.
    at = m->end;
  }
  return true;
}

int CrashModuleOfAddress(uint64_t address, char* name, int capacity, uint64_t* offset) {
  if (offset) *offset = 0;
  if (name && capacity > 0) name[0] = 0;
  const ZCrashMapping* m = FindMapping(address);
  int index = m ? static_cast<int>(m - g_mappings) : -1;
  // Names such as "[stack]" or "[heap]" do not begin with '/' and count as no file.
  if (!m || m->pathLength == 0 || g_mapsText[m->pathAt] != '/') {
    if (name && capacity > 0) {
      const char unknown[] = "<unknown>";
      int n = 0;
      while (unknown[n] && n < capacity - 1) {
        name[n] = unknown[n];
        n++;
      }
      name[n] = 0;
    }
    return -1;
  }
  // Walk back to the file's mapping at offset 0: the module's base.
  int first = index;
  while (first > 0 && g_mappings[first].offset != 0 && SamePath(g_mappings[first - 1], *m)) first--;
  // With the base mapping at 0x400000 and the code at 0x401000, address 0x401234 gives offset
  // 0x1234.
  if (offset) *offset = address - g_mappings[first].start;
  if (name && capacity > 0) {
    const char* path = g_mapsText + m->pathAt;
    int base = 0;
    for (int i = 0; i < m->pathLength; i++)
      if (path[i] == '/') base = i + 1;
    int n = 0;
    for (int i = base; i < m->pathLength && n < capacity - 1; i++) {
      char c = path[i];
      name[n++] = (c == '\r' || c == '\n') ? ' ' : c;
    }
    name[n] = 0;
  }
  return first;
}

int CrashWalkStack(const ZFaultRecord* fault, uint64_t* frames, int max, int minFrames) {
  if (!frames || max <= 0) return 0;
  int n = 0;
  if (fault && fault->regs.rip != 0) {
    const ZFaultRegisters& r = fault->regs;
    frames[n++] = r.rip;
    // A jump or call to a bad address never ran a prologue: the caller's
    // return address is still on top of the stack.
    if (!IsExecutableAddress(r.rip) && r.rsp % 8 == 0 && CrashIsReadable(r.rsp, 8)) {
      uint64_t ret = ReadWord(r.rsp);
      if (IsExecutableAddress(ret) && n < max) frames[n++] = ret;
    }
    uint64_t fp = r.rbp;
    while (n < max) {
      // Each frame record is {caller's frame pointer, return address}; frames
      // lie at rising addresses, so a chain that does not climb is broken.
      if (fp % 8 != 0 || !CrashIsReadable(fp, 16)) break;
      uint64_t next = ReadWord(fp);
      uint64_t ret = ReadWord(fp + 8);
      if (ret == 0 || !IsExecutableAddress(ret)) break;
      frames[n++] = ret;
      // Checked after the return address is stored, so the outermost frame, whose saved pointer
      // may be 0, still counts. Requiring a rise also keeps a looping chain from running on.
      if (next <= fp) break;
      fp = next;
    }
  }
  if (n < minFrames) {
    void* captured[64];
    int want = max < 64 ? max : 64;
    int got = CaptureStackTrace(captured, want);
    // Taken inside the handler, the trace starts with the handler's own
    // frames; the faulting instruction is where the thread's stack begins.
    int from = 0;
    if (fault) {
      for (int i = 0; i < got; i++) {
        if (reinterpret_cast<uint64_t>(captured[i]) == fault->regs.rip) {
          from = i;
          break;
        }
      }
    }
    // The trace replaces the walk only when it holds more frames: with got 10 and from 4, it wins
    // over a walk of up to 5.
    if (got - from > n) {
      for (int i = from; i < got; i++) frames[i - from] = reinterpret_cast<uint64_t>(captured[i]);
      n = got - from;
    }
  }
  return n;
}

int CrashBuildIdAt(uint64_t base, uint8_t* out, int capacity) {
  if (!out || capacity <= 0) return 0;
  if (!CrashIsReadable(base, sizeof(Elf64_Ehdr))) return 0;
  Elf64_Ehdr eh;
  std::memcpy(&eh, reinterpret_cast<const void*>(base), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  // The header size must match because entries are read as an array of Elf64_Phdr, and the cap on
  // the count bounds that read.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return 0;
  uint64_t phAt = base + eh.e_phoff;
  if (!CrashIsReadable(phAt, static_cast<uint64_t>(eh.e_phnum) * sizeof(Elf64_Phdr))) return 0;
  // The image's load bias: base minus the page of its first loadable segment.
  uint64_t bias = base;
  for (int i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    std::memcpy(&ph, reinterpret_cast<const void*>(phAt + i * sizeof ph), sizeof ph);
    if (ph.p_type == PT_LOAD) {
      // An image linked at 0 has its base as bias; one linked and mapped at 0x400000 has bias 0,
      // as its addresses are already final.
      bias = base - (ph.p_vaddr & ~static_cast<uint64_t>(0xFFF));
      break;
    }
  }
  for (int i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    std::memcpy(&ph, reinterpret_cast<const void*>(phAt + i * sizeof ph), sizeof ph);
    if (ph.p_type != PT_NOTE) continue;
    uint64_t at = bias + ph.p_vaddr;
    uint64_t end = at + ph.p_memsz;
    if (end < at || !CrashIsReadable(at, ph.p_memsz)) continue;
    // Notes: namesz, descsz, type, then name and descriptor, each padded to 4.
    while (at + sizeof(Elf64_Nhdr) <= end) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, reinterpret_cast<const void*>(at), sizeof nh);
      uint64_t nameAt = at + sizeof nh;
      // Rounds up to a multiple of 4, so 5 becomes 8. The ull constants make the sum 64 bits wide,
      // so a size near the 32-bit limit cannot wrap.
      uint64_t descAt = nameAt + ((nh.n_namesz + 3ull) & ~3ull);
      uint64_t next = descAt + ((nh.n_descsz + 3ull) & ~3ull);
      // A note that runs past its segment ends the scan before its name or descriptor is read,
      // which keeps both inside the range checked above.
      if (next > end || next <= at) break;
      // The name size of 4 counts "GNU" and its NUL.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          std::memcmp(reinterpret_cast<const void*>(nameAt), "GNU", 4) == 0 && nh.n_descsz > 0) {
        // A longer id is cut to the buffer, and the length returned is the number of bytes copied.
        int len = nh.n_descsz > static_cast<uint32_t>(capacity) ? capacity : static_cast<int>(nh.n_descsz);
        std::memcpy(out, reinterpret_cast<const void*>(descAt), static_cast<size_t>(len));
        return len;
      }
      at = next;
    }
  }
  return 0;
}

}  // namespace zulvar

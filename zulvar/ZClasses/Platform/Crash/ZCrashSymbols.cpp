/*
 * Turns code addresses of the running executable into function names. At set-up CrashLoadSymbols
 * reads an ELF symbol table from /proc/self/exe, copies the function entries and their strings
 * into anonymous mappings, sorts them by address and records the load bias. CrashSymbolize
 * subtracts that bias and runs a binary search over the sorted array. The two sides share the g_
 * variables, which count as valid only once g_state is 1, so until loading has succeeded a lookup
 * returns false.
 */
#include "ZClasses/Platform/Crash/ZCrashSymbols.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zulvar {

namespace {

// Sizes past these are not an executable we would symbolise.
constexpr uint64_t kMaxSymbolBytes = 256ull * 1024 * 1024;
constexpr uint64_t kMaxStringBytes = 256ull * 1024 * 1024;

struct Symbol {
  uint64_t start;  // link-time address
  uint64_t size;
  uint32_t nameAt;  // offset into the string table
};

Symbol* g_symbols = nullptr;
uint32_t g_symbolCount = 0;
char* g_strings = nullptr;
uint64_t g_stringBytes = 0;
uint64_t g_loadBias = 0;
// The release store that ends loading pairs with the acquire loads, so a thread that sees 1 also
// sees the finished table and bias.
std::atomic<int> g_state{0};  // 0 not tried, 1 ready, 2 failed

bool ReadAt(int fd, void* out, uint64_t n, uint64_t at) {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    // A short read continues the loop; end of file counts as failure, like an error.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<uint64_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// mmap rejects a length of 0, so callers with an empty table ask for 1 byte and must unmap that
// same length.
void* MapMemory(uint64_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int CompareSymbols(const void* a, const void* b) {
  uint64_t x = static_cast<const Symbol*>(a)->start, y = static_cast<const Symbol*>(b)->start;
  // Compared, not subtracted: a 64-bit difference may not fit the int that qsort expects.
  return x < y ? -1 : x > y ? 1 : 0;
}

int FirstObjectBias(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uint64_t*>(data) = info->dlpi_addr;
  return 1;  // the first object is the executable
}

// Reads the section table and the symbol table named by type; every offset
// and size is checked against the file before it is used.
bool LoadTable(int fd, uint64_t fileSize, uint32_t wantType) {
  Elf64_Ehdr eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) return false;
  uint64_t shBytes = static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr);
  // Subtracting from fileSize avoids the sum e_shoff + shBytes, which could wrap around and pass
  // the test.
  if (eh.e_shoff > fileSize || shBytes > fileSize - eh.e_shoff) return false;
  for (uint32_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh;
    if (!ReadAt(fd, &sh, sizeof sh, eh.e_shoff + i * sizeof sh)) return false;
    if (sh.sh_type != wantType || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum) continue;
    Elf64_Shdr str;
    if (!ReadAt(fd, &str, sizeof str, eh.e_shoff + sh.sh_link * sizeof str)) return false;
    if (sh.sh_offset > fileSize || sh.sh_size > fileSize - sh.sh_offset || sh.sh_size > kMaxSymbolBytes) return false;
    if (str.sh_offset > fileSize || str.sh_size > fileSize - str.sh_offset || str.sh_size > kMaxStringBytes ||
        str.sh_size == 0)
      return false;
    uint64_t count = sh.sh_size / sizeof(Elf64_Sym);
    Elf64_Sym* raw = static_cast<Elf64_Sym*>(MapMemory(sh.sh_size ? sh.sh_size : 1));
    Symbol* table = static_cast<Symbol*>(MapMemory(count ? count * sizeof(Symbol) : 1));
    char* strings = static_cast<char*>(MapMemory(str.sh_size + 1));
    bool ok = raw && table && strings && ReadAt(fd, raw, sh.sh_size, sh.sh_offset) &&
              ReadAt(fd, strings, str.sh_size, str.sh_offset);
    uint32_t kept = 0;
    if (ok) {
      // The extra byte ends a last name that lacks its own NUL, so copying a name stops inside the
      // mapping.
      strings[str.sh_size] = 0;
      for (uint64_t k = 0; k < count; k++) {
        const Elf64_Sym& s = raw[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_shndx == SHN_UNDEF) continue;
        if (s.st_name >= str.sh_size) continue;
        table[kept].start = s.st_value;
        table[kept].size = s.st_size;
        table[kept].nameAt = s.st_name;
        kept++;
      }
      std::qsort(table, kept, sizeof(Symbol), CompareSymbols);
    }
    if (raw) ::munmap(raw, sh.sh_size ? sh.sh_size : 1);
    // A table without functions also gives false, which lets CrashLoadSymbols go on from
    // SHT_SYMTAB to SHT_DYNSYM.
    if (!ok || kept == 0) {
      if (table) ::munmap(table, count ? count * sizeof(Symbol) : 1);
      if (strings) ::munmap(strings, str.sh_size + 1);
      return false;
    }
    g_symbols = table;
    g_symbolCount = kept;
    g_strings = strings;
    g_stringBytes = str.sh_size;
    return true;
  }
  return false;
}

}  // namespace

bool CrashLoadSymbols() {
  int state = g_state.load(std::memory_order_acquire);
  if (state != 0) return state == 1;
  bool ok = false;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      uint64_t size = static_cast<uint64_t>(st.st_size);
      ok = LoadTable(fd, size, SHT_SYMTAB) || LoadTable(fd, size, SHT_DYNSYM);
    }
    ::close(fd);
  }
  if (ok) dl_iterate_phdr(FirstObjectBias, &g_loadBias);
  g_state.store(ok ? 1 : 2, std::memory_order_release);
  return ok;
}

bool CrashSymbolsReady() { return g_state.load(std::memory_order_acquire) == 1; }

bool CrashSymbolize(uint64_t address, char* name, int capacity, uint64_t* displacement) {
  if (!CrashSymbolsReady() || address < g_loadBias) return false;
  uint64_t at = address - g_loadBias;
  // The last symbol starting at or below the address.
  uint32_t lo = 0, hi = g_symbolCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    // Ends with lo as the number of symbols starting at or below at. With starts 0x1000, 0x1130,
    // 0x1200 and at 0x1140, lo becomes 2 and entry 1 is the candidate.
    if (g_symbols[mid].start <= at)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return false;
  const Symbol& s = g_symbols[lo - 1];
  // A symbol without a size matches its exact start only; otherwise the gap after a function
  // belongs to nobody. Start 0x1130 with size 0x40 covers 0x1140, displacement 0x10.
  bool covers = s.size != 0 ? at - s.start < s.size : at == s.start;
  if (!covers) return false;
  if (name && capacity > 0) {
    const char* text = g_strings + s.nameAt;
    int n = 0;
    while (text[n] && n < capacity - 1) {
      name[n] = text[n];
      n++;
    }
    name[n] = 0;
  }
  if (displacement) *displacement = at - s.start;
  return true;
}

}  // namespace zulvar

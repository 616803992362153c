// The environment behind a process-lifetime cache, so callers may keep the
// pointers they get although setenv may move the process's own copies.
#include "ZClasses/Platform/ZPlatformEnv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace zulvar {

namespace {

// Longest name we look up, in bytes; longer names are refused.
constexpr size_t kMaxNameBytes = 255;

struct EnvEntry {
  EnvEntry* next;
  char* name;
  char* value;
};

pthread_mutex_t g_envLock = PTHREAD_MUTEX_INITIALIZER;
EnvEntry* g_envHead = nullptr;

char* CopyText(const char* s, size_t n) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

const char* Lookup(const char* name) {
  size_t nameLen = std::strlen(name);
  if (nameLen > kMaxNameBytes) return nullptr;
  pthread_mutex_lock(&g_envLock);
  // The process's environment is read under our lock so the value is copied
  // before anyone can change it through us.
  const char* raw = ::getenv(name);
  const char* result = nullptr;
  if (raw) {
    for (EnvEntry* e = g_envHead; e; e = e->next) {
      if (std::strcmp(e->name, name) == 0 && std::strcmp(e->value, raw) == 0) {
        result = e->value;
        break;
      }
    }
    if (!result) {
      EnvEntry* e = static_cast<EnvEntry*>(std::malloc(sizeof(EnvEntry)));
      char* n = CopyText(name, nameLen);
      char* v = CopyText(raw, std::strlen(raw));
      if (e && n && v) {
        e->name = n;
        e->value = v;
        e->next = g_envHead;
        g_envHead = e;
        result = v;
      } else {
        std::free(e);
        std::free(n);
        std::free(v);
      }
    }
  }
  pthread_mutex_unlock(&g_envLock);
  return result;
}

}  // namespace

const char* getenv(const char* name) {
  if (!name || !*name) return nullptr;
  // Callers read errno after other calls; a lookup must not disturb it.
  int saved = errno;
  const char* v = Lookup(name);
  errno = saved;
  return v;
}

bool UserLocaleName(char* buf, int size) {
  if (!buf || size <= 2) return false;
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  const char* loc = nullptr;
  for (const char* n : names) {
    const char* v = getenv(n);
    if (v && *v) {
      loc = v;
      break;
    }
  }
  if (!loc || std::strcmp(loc, "C") == 0 || std::strcmp(loc, "POSIX") == 0 ||
      std::strncmp(loc, "C.", 2) == 0) {
    buf[0] = 'e';
    buf[1] = 'n';
    buf[2] = '\0';
    return false;
  }
  // language[_territory][.codeset][@modifier] -> language[-territory]
  int n = 0;
  for (const char* p = loc; *p && *p != '.' && *p != '@' && n < size - 1; ++p) {
    char c = static_cast<char>(*p & 0x7F);
    buf[n++] = c == '_' ? '-' : c;
  }
  buf[n] = '\0';
  if (n == 0) {
    buf[0] = 'e';
    buf[1] = 'n';
    buf[2] = '\0';
    return false;
  }
  return true;
}

}  // namespace zulvar

#include "ZulvarUI/Platform/ZUiLoop.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ZulvarUI/Platform/ZGtkApi.h"

extern char** environ;

namespace zulvar {

namespace {

gboolean WakeOnly(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

void* ReapChild(void* arg) {
  int status = 0;
  while (waitpid(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)), &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

}  // namespace

bool PumpThreadMessages(int waitMs) {
  const ZGtkApi* g = GtkApi();
  if (!g || !GtkInitOnce()) return false;
  if (waitMs > 0 && !g->g_main_context_pending(nullptr)) {
    // Block on the context with a time-out, so an answer posted by a worker
    // wakes the loop at once instead of after a fixed sleep.
    bool fired = false;
    guint timer = g->g_timeout_add(static_cast<guint>(waitMs), WakeOnly, &fired);
    g->g_main_context_iteration(nullptr, TRUE);
    if (!fired) g->g_source_remove(timer);
  }
  while (g->g_main_context_iteration(nullptr, FALSE)) {
  }
  return false;
}

bool OpenUrlWithDefaultHandler(const char* url) {
  if (!url || (strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0)) return false;
  // An argument vector, never a shell: the URL cannot become a command.
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  // Reap the child on a thread of its own: the UI never waits for the handler.
  pthread_t t;
  if (pthread_create(&t, nullptr, ReapChild, reinterpret_cast<void*>(static_cast<intptr_t>(pid))) == 0) {
    pthread_detach(t);
  }
  return true;
}

}  // namespace zulvar

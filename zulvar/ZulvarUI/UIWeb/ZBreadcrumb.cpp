/*
 * Hands each breadcrumb to one process-wide hook kept in an atomic pointer, so installing and
 * calling may happen on different threads.
 */
#include "ZulvarUI/UIWeb/ZBreadcrumb.h"

#include <atomic>

namespace zulvar {

namespace {
std::atomic<ZBreadcrumbHook> g_hook{nullptr};
}

void SetBreadcrumbHook(ZBreadcrumbHook hook) { g_hook.store(hook, std::memory_order_release); }

void Breadcrumb(const char* category, const char* name, const char* detail) {
  ZBreadcrumbHook hook = g_hook.load(std::memory_order_acquire);
  if (hook) hook(category, name, detail);
}

}  // namespace zulvar

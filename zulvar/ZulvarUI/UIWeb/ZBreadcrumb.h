// Breadcrumbs: short records of what the process was doing (the bridge
// method being called, for one), kept by the crash reporter for its report.
// Without an installed hook a breadcrumb does nothing; it cannot fail.
#pragma once

namespace zulvar {

typedef void (*ZBreadcrumbHook)(const char* category, const char* name, const char* detail);

void SetBreadcrumbHook(ZBreadcrumbHook hook);
void Breadcrumb(const char* category, const char* name, const char* detail);

}  // namespace zulvar

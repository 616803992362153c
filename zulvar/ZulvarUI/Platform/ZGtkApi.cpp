/*
 * Opens the GTK, WebKitGTK and cairo libraries and fills one process-wide table of function
 * pointers, through which the rest of the platform code makes its calls. Load does the work under
 * a once flag, and the table is handed out only when each library opened and each listed function
 * was found. A caller thus tests one pointer for null instead of testing single functions.
 * GtkInitOnce builds on the table and must succeed before windows or displays are used. Both
 * outcomes, success or failure, are kept for the life of the process.
 */
#include "ZulvarUI/Platform/ZGtkApi.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>

namespace zulvar {

namespace {

// The libraries, in load order. The web engine library can be replaced for
// tests through ZULVAR_TEST_WEBKIT_LIB, to check what happens when it is
// missing.
const char* const kGtkLibs[] = {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgdk-3.so.0", "libgtk-3.so.0",
                                "libjavascriptcoregtk-4.1.so.0", "libcairo.so.2"};
const char kWebKitLib[] = "libwebkit2gtk-4.1.so.0";

// Can be partly filled when a name is missing, so it is reached through GtkApi, which checks
// g_loaded first.
ZGtkApi g_api;
bool g_loaded = false;
std::once_flag g_once;

// Searches the handles in load order and returns the first match, so a name found in an earlier
// library wins. Null means that no handle has it.
void* FindSymbol(void* const* handles, int count, const char* name) {
  for (int i = 0; i < count; i++) {
    if (!handles[i]) continue;
    if (void* p = dlsym(handles[i], name)) return p;
  }
  return nullptr;
}

void Load() {
  // Six libraries from the list and the web engine use seven of the eight slots; a longer list
  // needs a larger array.
  void* handles[8] = {};
  int n = 0;
  for (const char* lib : kGtkLibs) {
    // RTLD_NOW makes a library with unresolved functions fail here rather than at a later call.
    // RTLD_GLOBAL lets libraries loaded afterwards use its symbols.
    handles[n] = dlopen(lib, RTLD_NOW | RTLD_GLOBAL);
    // An early return leaves g_loaded false, so GtkApi returns null.
    if (!handles[n]) return;
    n++;
  }
  const char* webkit = getenv("ZULVAR_TEST_WEBKIT_LIB");
  // An empty variable counts as unset. It is read only during the single load, so a test has to
  // set it before the first GtkApi call.
  handles[n] = dlopen(webkit && *webkit ? webkit : kWebKitLib, RTLD_NOW | RTLD_GLOBAL);
  if (!handles[n]) return;
  n++;
  bool ok = true;
// The name serves as the table member, as the source of its type and, through #name, as the string
// looked up. A new function therefore needs an entry both here and in ZGtkApi. Once ok is false it
// stays false, though the remaining names are still looked up.
#define ZGTK_LOAD(name)                                                              \
  g_api.name = reinterpret_cast<decltype(g_api.name)>(FindSymbol(handles, n, #name)); \
  ok = ok && g_api.name != nullptr;
  ZGTK_LOAD(g_signal_connect_data)
  ZGTK_LOAD(g_object_unref)
  ZGTK_LOAD(g_free)
  ZGTK_LOAD(g_error_free)
  ZGTK_LOAD(g_idle_add)
  ZGTK_LOAD(g_timeout_add)
  ZGTK_LOAD(g_source_remove)
  ZGTK_LOAD(g_main_context_iteration)
  ZGTK_LOAD(g_main_context_pending)
  ZGTK_LOAD(g_main_context_wakeup)
  ZGTK_LOAD(gtk_init_check)
  ZGTK_LOAD(gtk_window_new)
  ZGTK_LOAD(gtk_window_set_title)
  ZGTK_LOAD(gtk_window_set_default_size)
  ZGTK_LOAD(gtk_window_set_decorated)
  ZGTK_LOAD(gtk_window_set_keep_above)
  ZGTK_LOAD(gtk_window_set_geometry_hints)
  ZGTK_LOAD(gtk_window_set_resizable)
  ZGTK_LOAD(gtk_window_iconify)
  ZGTK_LOAD(gtk_window_maximize)
  ZGTK_LOAD(gtk_window_unmaximize)
  ZGTK_LOAD(gtk_window_is_maximized)
  ZGTK_LOAD(gtk_window_begin_move_drag)
  ZGTK_LOAD(gtk_window_begin_resize_drag)
  ZGTK_LOAD(gtk_window_get_size)
  ZGTK_LOAD(gtk_widget_show_all)
  ZGTK_LOAD(gtk_widget_hide)
  ZGTK_LOAD(gtk_widget_destroy)
  ZGTK_LOAD(gtk_widget_set_size_request)
  ZGTK_LOAD(gtk_widget_get_scale_factor)
  ZGTK_LOAD(gtk_widget_add_events)
  ZGTK_LOAD(gtk_widget_grab_focus)
  ZGTK_LOAD(gtk_widget_get_window)
  ZGTK_LOAD(gtk_widget_add_tick_callback)
  ZGTK_LOAD(gtk_widget_remove_tick_callback)
  ZGTK_LOAD(gtk_container_add)
  ZGTK_LOAD(gtk_container_remove)
  ZGTK_LOAD(gdk_display_get_default)
  ZGTK_LOAD(gdk_display_get_default_seat)
  ZGTK_LOAD(gdk_seat_get_pointer)
  ZGTK_LOAD(gdk_device_get_position)
  ZGTK_LOAD(gdk_device_get_state)
  ZGTK_LOAD(gdk_display_get_primary_monitor)
  ZGTK_LOAD(gdk_monitor_get_scale_factor)
  ZGTK_LOAD(webkit_user_content_manager_new)
  ZGTK_LOAD(webkit_user_content_manager_register_script_message_handler)
  ZGTK_LOAD(webkit_user_content_manager_add_script)
  ZGTK_LOAD(webkit_user_script_new)
  ZGTK_LOAD(webkit_user_script_unref)
  ZGTK_LOAD(webkit_web_view_new_with_user_content_manager)
  ZGTK_LOAD(webkit_web_view_get_settings)
  ZGTK_LOAD(webkit_web_view_get_uri)
  ZGTK_LOAD(webkit_web_view_load_uri)
  ZGTK_LOAD(webkit_web_view_load_html)
  ZGTK_LOAD(webkit_web_view_evaluate_javascript)
  ZGTK_LOAD(webkit_web_view_get_snapshot)
  ZGTK_LOAD(webkit_web_view_get_snapshot_finish)
  ZGTK_LOAD(webkit_web_view_set_background_color)
  ZGTK_LOAD(webkit_web_view_get_inspector)
  ZGTK_LOAD(webkit_web_inspector_show)
  ZGTK_LOAD(webkit_settings_set_enable_developer_extras)
  ZGTK_LOAD(webkit_settings_set_enable_write_console_messages_to_stdout)
  ZGTK_LOAD(webkit_javascript_result_get_js_value)
  ZGTK_LOAD(jsc_value_is_string)
  ZGTK_LOAD(jsc_value_to_string)
  ZGTK_LOAD(webkit_web_context_get_default)
  ZGTK_LOAD(webkit_website_data_manager_new)
  ZGTK_LOAD(webkit_web_context_new_with_website_data_manager)
  ZGTK_LOAD(webkit_web_view_get_type)
  ZGTK_LOAD(g_object_new)
  ZGTK_LOAD(webkit_navigation_policy_decision_get_navigation_action)
  ZGTK_LOAD(webkit_navigation_action_get_request)
  ZGTK_LOAD(webkit_uri_request_get_uri)
  ZGTK_LOAD(webkit_policy_decision_use)
  ZGTK_LOAD(cairo_surface_write_to_png)
  ZGTK_LOAD(cairo_surface_destroy)
#undef ZGTK_LOAD
  g_loaded = ok;
}

}  // namespace

// Callers on other threads wait in call_once until Load has finished, so g_loaded and the table
// can then be read without a lock.
const ZGtkApi* GtkApi() {
  std::call_once(g_once, Load);
  return g_loaded ? &g_api : nullptr;
}

bool GtkRuntimeAvailable() { return GtkApi() != nullptr; }

bool GtkInitOnce() {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed; UI thread only
  if (state == 0) {
    const ZGtkApi* g = GtkApi();
    // A failed attempt is stored as 2 and not repeated, even if a display becomes available later.
    state = (g && g->gtk_init_check(nullptr, nullptr)) ? 1 : 2;
  }
  return state == 1;
}

}  // namespace zulvar

// The GTK 3 and WebKitGTK 4.1 functions the window and the web engine use,
// loaded at run time with dlopen. The program therefore starts, runs its
// command-line modes and its tests on machines without these libraries;
// only the window needs them. The headers give the types at build time; no
// GTK library is linked.
#pragma once

// The type-cast macros must not call into the libraries (nothing is linked).
#define G_DISABLE_CAST_CHECKS 1
#include <webkit2/webkit2.h>

namespace zulvar {

struct ZGtkApi {
#define ZGTK_FN(name) decltype(&::name) name
  // GLib / GObject
  ZGTK_FN(g_signal_connect_data);
  ZGTK_FN(g_object_unref);
  ZGTK_FN(g_free);
  ZGTK_FN(g_error_free);
  ZGTK_FN(g_idle_add);
  ZGTK_FN(g_timeout_add);
  ZGTK_FN(g_source_remove);
  ZGTK_FN(g_main_context_iteration);
  ZGTK_FN(g_main_context_pending);
  ZGTK_FN(g_main_context_wakeup);
  // GDK / GTK
  ZGTK_FN(gtk_init_check);
  ZGTK_FN(gtk_window_new);
  ZGTK_FN(gtk_window_set_title);
  ZGTK_FN(gtk_window_set_default_size);
  ZGTK_FN(gtk_window_set_decorated);
  ZGTK_FN(gtk_window_set_keep_above);
  ZGTK_FN(gtk_window_set_geometry_hints);
  ZGTK_FN(gtk_window_set_resizable);
  ZGTK_FN(gtk_window_iconify);
  ZGTK_FN(gtk_window_maximize);
  ZGTK_FN(gtk_window_unmaximize);
  ZGTK_FN(gtk_window_is_maximized);
  ZGTK_FN(gtk_window_begin_move_drag);
  ZGTK_FN(gtk_window_begin_resize_drag);
  ZGTK_FN(gtk_window_get_size);
  ZGTK_FN(gtk_widget_show_all);
  ZGTK_FN(gtk_widget_hide);
  ZGTK_FN(gtk_widget_destroy);
  ZGTK_FN(gtk_widget_set_size_request);
  ZGTK_FN(gtk_widget_get_scale_factor);
  ZGTK_FN(gtk_widget_add_events);
  ZGTK_FN(gtk_widget_grab_focus);
  ZGTK_FN(gtk_widget_get_window);
  ZGTK_FN(gtk_widget_add_tick_callback);
  ZGTK_FN(gtk_widget_remove_tick_callback);
  ZGTK_FN(gtk_container_add);
  ZGTK_FN(gtk_container_remove);
  ZGTK_FN(gdk_display_get_default);
  ZGTK_FN(gdk_display_get_default_seat);
  ZGTK_FN(gdk_seat_get_pointer);
  ZGTK_FN(gdk_device_get_position);
  ZGTK_FN(gdk_device_get_state);
  ZGTK_FN(gdk_display_get_primary_monitor);
  ZGTK_FN(gdk_monitor_get_scale_factor);
  // WebKitGTK and JavaScriptCore
  ZGTK_FN(webkit_user_content_manager_new);
  ZGTK_FN(webkit_user_content_manager_register_script_message_handler);
  ZGTK_FN(webkit_user_content_manager_add_script);
  ZGTK_FN(webkit_user_script_new);
  ZGTK_FN(webkit_user_script_unref);
  ZGTK_FN(webkit_web_view_new_with_user_content_manager);
  ZGTK_FN(webkit_web_view_get_settings);
  ZGTK_FN(webkit_web_view_get_uri);
  ZGTK_FN(webkit_web_view_load_uri);
  ZGTK_FN(webkit_web_view_load_html);
  ZGTK_FN(webkit_web_view_evaluate_javascript);
  ZGTK_FN(webkit_web_view_get_snapshot);
  ZGTK_FN(webkit_web_view_get_snapshot_finish);
  ZGTK_FN(webkit_web_view_set_background_color);
  ZGTK_FN(webkit_web_view_get_inspector);
  ZGTK_FN(webkit_web_inspector_show);
  ZGTK_FN(webkit_settings_set_enable_developer_extras);
  ZGTK_FN(webkit_settings_set_enable_write_console_messages_to_stdout);
  ZGTK_FN(webkit_javascript_result_get_js_value);
  ZGTK_FN(jsc_value_is_string);
  ZGTK_FN(jsc_value_to_string);
  ZGTK_FN(webkit_web_context_get_default);
  ZGTK_FN(webkit_website_data_manager_new);
  ZGTK_FN(webkit_web_context_new_with_website_data_manager);
  ZGTK_FN(webkit_web_view_get_type);
  ZGTK_FN(g_object_new);
  ZGTK_FN(webkit_navigation_policy_decision_get_navigation_action);
  ZGTK_FN(webkit_navigation_action_get_request);
  ZGTK_FN(webkit_uri_request_get_uri);
  ZGTK_FN(webkit_policy_decision_use);
  // cairo (the snapshot is a cairo surface)
  ZGTK_FN(cairo_surface_write_to_png);
  ZGTK_FN(cairo_surface_destroy);
#undef ZGTK_FN
};

// The loaded table, or null when a library or a function is missing. Loaded
// once per process; the libraries stay loaded.
const ZGtkApi* GtkApi();

// Whether the window's libraries load on this machine.
bool GtkRuntimeAvailable();

// gtk_init_check once per process; false when no display can be opened.
bool GtkInitOnce();

}  // namespace zulvar

// ZUIWindow on GTK 3: one GtkWindow, undecorated when the page draws its own
// frame; GDK events become ring events; moves and resizes use GTK's own
// begin_move_drag / begin_resize_drag.
#include <new>

#include "ZulvarUI/Platform/ZGtkApi.h"
#include "ZulvarUI/ZUIWindow.h"

namespace zulvar {

// The state behind ZUIWindow::s_, shared by its methods and the GTK signal handlers. window is
// null whenever no GTK window exists, and the methods test it before calling GTK.
struct ZUIWindowState {
  GtkWidget* window = nullptr;
  bool alive = false;
  bool visible = false;
  bool customFrame = false;
  bool resizable = false;
  int width = 0, height = 0;
  // Zero means no minimum. The values are kept without a window too, so a minimum set before
  // Create is applied by it.
  int minWidth = 0, minHeight = 0;
  ZString lastError;
  ZUIEvent ring[ZUIWindow::kRingSize];
  // Equal indices mean an empty ring; events are written at writeIndex and taken at readIndex.
  int readIndex = 0, writeIndex = 0;
  void (*resizeFn)(void*) = nullptr;
  void* resizeUser = nullptr;
  // The drag waiting for RunPendingDrag: -1 none, 0 a move, 1 to 8 an edge or corner.
  int pendingEdge = -1;
  // The id of the queued idle source, 0 when none is queued.
  unsigned dragSource = 0;
};

struct ZUIWindowAccess {
  static ZUIWindowState* State(ZUIWindow* w) { return w->s_; }
};

namespace {

ZUIWindow* Owner(gpointer user) { return static_cast<ZUIWindow*>(user); }

// Translates GDK's mask into the event's own bits, so readers of events need no GDK constants.
// Shift with Control gives 1 + 2 = 3.
int Modifiers(guint state) {
  int m = 0;
  if (state & GDK_SHIFT_MASK) m |= 1;
  if (state & GDK_CONTROL_MASK) m |= 2;
  if (state & GDK_MOD1_MASK) m |= 4;
  if (state & GDK_SUPER_MASK) m |= 8;
  if (state & GDK_LOCK_MASK) m |= 16;
  return m;
}

// Queues an event that carries nothing but its type. The result of PushEvent is ignored, so a full
// ring drops it.
void Push(ZUIWindow* w, int type) {
  ZUIEvent e;
  e.type = type;
  w->PushEvent(e);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer user) {
  Push(Owner(user), ZUIEvent::kClose);
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;  // the owner decides; the window stays
}

// Runs when GTK destroys the window, also from within Destroy, so that no method uses the dead
// widget afterwards.
void OnDestroy(GtkWidget*, gpointer user) {
  ZUIWindowState* s = ZUIWindowAccess::State(Owner(user));
  s->alive = false;
  s->window = nullptr;
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer user) {
  ZUIWindow* w = Owner(user);
  ZUIWindowState* s = ZUIWindowAccess::State(w);
  // GTK sends configure events for moves as well; the comparison keeps those out of the ring. The
  // resize callback below runs for both.
  if (ev->width != s->width || ev->height != s->height) {
    s->width = ev->width;
    s->height = ev->height;
    ZUIEvent e;
    e.type = ZUIEvent::kSize;
    e.width = ev->width;
    e.height = ev->height;
    w->PushEvent(e);
  }
  if (s->resizeFn) s->resizeFn(s->resizeUser);
  return FALSE;
}

gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer user) {
  Push(Owner(user), ZUIEvent::kFocusIn);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer user) {
  Push(Owner(user), ZUIEvent::kFocusOut);
  return FALSE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer user) {
  ZUIEvent e;
  e.type = ev->type == GDK_KEY_PRESS ? ZUIEvent::kKeyDown : ZUIEvent::kKeyUp;
  // For key events the button field carries the GDK key value.
  e.button = static_cast<int32_t>(ev->keyval);
  e.modifiers = Modifiers(ev->state);
  Owner(user)->PushEvent(e);
  return FALSE;  // the web view still gets its keys
}

// The deferred move or resize: runs on the next turn, so the page's handler
// has returned before the window system's drag starts.
gboolean RunPendingDrag(gpointer user) {
  ZUIWindow* w = Owner(user);
  ZUIWindowState* s = ZUIWindowAccess::State(w);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first. A stale id would
  // keep BeginDragResize from queuing another drag and make Destroy remove a source that is gone.
  s->dragSource = 0;
  const int edge = s->pendingEdge;
  s->pendingEdge = -1;
  const ZGtkApi* g = GtkApi();
  // The window may have closed since the request, and the edge was not checked when it was stored.
  if (!g || !s->window || edge < 0 || edge > 8) return G_SOURCE_REMOVE;
  GdkDisplay* display = g->gdk_display_get_default();
  GdkDevice* pointer = display ? g->gdk_seat_get_pointer(g->gdk_display_get_default_seat(display)) : nullptr;
  if (!pointer) return G_SOURCE_REMOVE;
  int x = 0, y = 0;
  g->gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  // The press event is no longer at hand, so the button is read live from the pointer.
  g->gdk_device_get_state(pointer, g->gtk_widget_get_window(s->window), nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return G_SOURCE_REMOVE;  // the button went up meanwhile
  GtkWindow* win = GTK_WINDOW(s->window);
  if (edge == 0) {
    g->gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return G_SOURCE_REMOVE;
  }
  // The order defines the edge numbers: 1 west, 2 east, 3 north, 4 south, then the corners. Edge 7
  // reads kEdges[6], south-west. Edge 0 has returned above, so the index is never negative.
  static const GdkWindowEdge kEdges[] = {GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_EAST,
                                         GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_SOUTH,
                                         GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST,
                                         GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST};
  if (s->resizable) g->gtk_window_begin_resize_drag(win, kEdges[edge - 1], 1, x, y, GDK_CURRENT_TIME);
  return G_SOURCE_REMOVE;
}

}  // namespace

// When the allocation fails s_ stays null, which is why the methods test it.
ZUIWindow::ZUIWindow() : s_(new (std::nothrow) ZUIWindowState()) {}

ZUIWindow::~ZUIWindow() {
  if (!s_) return;
  // Must come before the delete: destroying the widget fires OnDestroy, which writes to the state.
  Destroy();
  delete s_;
}

bool ZUIWindow::Create(const ZString& title, int width, int height, int flags) {
  if (!s_) return false;
  if (s_->alive) {
    s_->lastError = "already created";
    return false;
  }
  const ZGtkApi* g = GtkApi();
  if (!g || !GtkInitOnce()) {
    s_->lastError = "window system unavailable";
    return false;
  }
  // A popup is undecorated whether or not kCustomFrame is given.
  s_->customFrame = (flags & kCustomFrame) || (flags & kPopup);
  s_->resizable = (flags & kResizable) != 0;
  GtkWidget* w = g->gtk_window_new((flags & kPopup) ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  if (!w) {
    s_->lastError = "CreateWindowEx failed";
    return false;
  }
  GtkWindow* win = GTK_WINDOW(w);
  g->gtk_window_set_title(win, title.Data());
  g->gtk_window_set_default_size(win, width, height);
  g->gtk_window_set_decorated(win, s_->customFrame ? FALSE : TRUE);
  g->gtk_window_set_resizable(win, s_->resizable ? TRUE : FALSE);
  if (flags & kTopmost) g->gtk_window_set_keep_above(win, TRUE);
  g->gtk_widget_add_events(w, GDK_FOCUS_CHANGE_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                  GDK_STRUCTURE_MASK);
  // The handlers receive this as a plain pointer, so the object must stay at its address while the
  // window exists.
  g->g_signal_connect_data(w, "delete-event", G_CALLBACK(OnDelete), this, nullptr, static_cast<GConnectFlags>(0));
  g->g_signal_connect_data(w, "destroy", G_CALLBACK(OnDestroy), this, nullptr, static_cast<GConnectFlags>(0));
  g->g_signal_connect_data(w, "configure-event", G_CALLBACK(OnConfigure), this, nullptr,
                           static_cast<GConnectFlags>(0));
  g->g_signal_connect_data(w, "focus-in-event", G_CALLBACK(OnFocusIn), this, nullptr, static_cast<GConnectFlags>(0));
  g->g_signal_connect_data(w, "focus-out-event", G_CALLBACK(OnFocusOut), this, nullptr,
                           static_cast<GConnectFlags>(0));
  g->g_signal_connect_data(w, "key-press-event", G_CALLBACK(OnKey), this, nullptr, static_cast<GConnectFlags>(0));
  g->g_signal_connect_data(w, "key-release-event", G_CALLBACK(OnKey), this, nullptr, static_cast<GConnectFlags>(0));
  s_->window = w;
  s_->alive = true;
  // With the requested size stored, a first configure event of the same size queues no size event.
  s_->width = width;
  s_->height = height;
  // Has to follow the assignment of s_->window, without which SetMinSize only stores the values.
  if (s_->minWidth > 0 || s_->minHeight > 0) SetMinSize(s_->minWidth, s_->minHeight);
  return true;
}

void ZUIWindow::Show() {
  if (!s_) return;
  const ZGtkApi* g = GtkApi();
  if (g && s_->window) g->gtk_widget_show_all(s_->window);
  s_->visible = true;
}

void ZUIWindow::Hide() {
  if (!s_) return;
  const ZGtkApi* g = GtkApi();
  if (g && s_->window) g->gtk_widget_hide(s_->window);
  s_->visible = false;
}

bool ZUIWindow::IsAlive() const { return s_ && s_->alive; }
bool ZUIWindow::IsVisible() const { return s_ && s_->visible; }

void ZUIWindow::GetSize(int* width, int* height) const {
  if (width) *width = s_ ? s_->width : 0;
  if (height) *height = s_ ? s_->height : 0;
}

// Only stores the colour; nothing is redrawn here.
void ZUIWindow::SetBackgroundColor(uint32_t rgb) {
  color_ = rgb;
  colorSet_ = true;
}

void ZUIWindow::SetMinSize(int width, int height) {
  if (!s_) return;
  s_->minWidth = width > 0 ? width : 0;
  s_->minHeight = height > 0 ? height : 0;
  const ZGtkApi* g = GtkApi();
  if (!g || !s_->window) return;
  GdkGeometry geo = {};
  geo.min_width = s_->minWidth;
  geo.min_height = s_->minHeight;
  // GDK_HINT_MIN_SIZE tells GTK to read just the two minimum fields of geo.
  g->gtk_window_set_geometry_hints(GTK_WINDOW(s_->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
}

void ZUIWindow::SetResizeCallback(void (*fn)(void*), void* user) {
  if (!s_) return;
  s_->resizeFn = fn;
  s_->resizeUser = fn ? user : nullptr;
}

// Queues the drag and returns at once; true means queued, not started. A second call before the
// idle source runs replaces the edge and reuses the source. On a window that is not resizable,
// edges 1 to 8 are accepted here but do nothing later.
bool ZUIWindow::BeginDragResize(int edge) {
  const ZGtkApi* g = GtkApi();
  if (!s_ || !s_->window || !g) return false;
  s_->pendingEdge = edge;
  if (!s_->dragSource) s_->dragSource = g->g_idle_add(RunPendingDrag, this);
  if (!s_->dragSource) {
    s_->pendingEdge = -1;
    return false;
  }
  return true;
}

void ZUIWindow::Minimize() {
  const ZGtkApi* g = GtkApi();
  if (s_ && s_->window && g) g->gtk_window_iconify(GTK_WINDOW(s_->window));
}

void ZUIWindow::ToggleMaximize() {
  const ZGtkApi* g = GtkApi();
  if (!s_ || !s_->window || !g) return;
  GtkWindow* win = GTK_WINDOW(s_->window);
  // Asks GTK rather than a flag of its own, so a change made through the window manager is
  // respected.
  if (g->gtk_window_is_maximized(win)) g->gtk_window_unmaximize(win);
  else g->gtk_window_maximize(win);
}

bool ZUIWindow::PushEvent(const ZUIEvent& e) {
  if (!s_) return false;
  const int next = (s_->writeIndex + 1) % kRingSize;
  // One slot stays empty, since a full ring would otherwise look like an empty one. With
  // writeIndex at the last slot and readIndex 0, next wraps to 0 and the new event is refused.
  // There is no lock, so pushing and polling belong on the same thread.
  if (next == s_->readIndex) return false;  // full: at most 255 wait
  s_->ring[s_->writeIndex] = e;
  s_->writeIndex = next;
  return true;
}

bool ZUIWindow::PollEvent(ZUIEvent* out) {
  if (!s_ || !out) return false;
  const ZGtkApi* g = GtkApi();
  if (g && s_->window) {
    // Runs what is pending without blocking, so the signal handlers can fill the ring before it is
    // read. Idle work such as RunPendingDrag runs here too.
    while (g->g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  if (s_->readIndex == s_->writeIndex) return false;
  *out = s_->ring[s_->readIndex];
  // Clears the slot's text, which would otherwise stay until the ring comes round to it again.
  s_->ring[s_->readIndex].text = ZString();
  s_->readIndex = (s_->readIndex + 1) % kRingSize;
  return true;
}

// Clears the state before destroying the widget, because signals fired on the way re-enter this
// object. A repeated call finds window null and returns. Events already in the ring can still be
// polled.
void ZUIWindow::Destroy() {
  if (!s_ || !s_->window) return;
  const ZGtkApi* g = GtkApi();
  GtkWidget* w = s_->window;
  s_->window = nullptr;
  s_->alive = false;
  s_->visible = false;
  s_->resizeFn = nullptr;
  // The queued drag holds a pointer to this object and must not run after it is gone.
  if (s_->dragSource && g) g->g_source_remove(s_->dragSource);
  s_->dragSource = 0;
  if (g) g->gtk_widget_destroy(w);
}

ZString ZUIWindow::LastError() const { return s_ ? s_->lastError : ZString(); }

// The GtkWidget, into which the web engine puts its view; null before Create and after Destroy.
void* ZUIWindow::NativeHandle() const { return s_ ? s_->window : nullptr; }

void InitDpiAwareness() {}

// GDK reports whole factors, so the result is 1, 2 and so on. It falls back to 1 without a display
// or when no monitor is marked as primary.
float GetSystemDpiScale() {
  const ZGtkApi* g = GtkApi();
  if (!g || !GtkInitOnce()) return 1.0f;
  GdkDisplay* d = g->gdk_display_get_default();
  GdkMonitor* m = d ? g->gdk_display_get_primary_monitor(d) : nullptr;
  int scale = m ? g->gdk_monitor_get_scale_factor(m) : 1;
  return scale > 0 ? static_cast<float>(scale) : 1.0f;
}

}  // namespace zulvar

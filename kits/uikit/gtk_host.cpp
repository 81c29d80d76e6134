#include "kits/uikit/gtk_host.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kits/uikit/drawing_libraries.h"
#include "platform/clipboard.h"
#include "platform/library/on_demand_library.h"

namespace uikit {
namespace {

// GTK and GDK are opened at run time, not linked: mapping them and their dependencies costs
// every start, also a run that never shows a window. Each function the host calls is listed
// here once. GLib, GObject, gdk-pixbuf and Xlib are GTK's own dependencies: their functions are
// found through GTK's handle too, so they are not mapped before a display is needed either.
#define KESTRIM_GTK_FUNCTIONS(X) \
  X(XFlush) \
  X(XFree) \
  X(XGetSelectionOwner) \
  X(XGetWindowProperty) \
  X(XInternAtom) \
  X(XMapRaised) \
  X(XQueryTree) \
  X(XSendEvent) \
  X(XrmDestroyDatabase) \
  X(XrmGetResource) \
  X(XrmGetStringDatabase) \
  X(XrmInitialize) \
  X(g_ascii_strtod) \
  X(g_free) \
  X(g_get_monotonic_time) \
  X(g_main_context_iteration) \
  X(g_main_context_wakeup) \
  X(g_object_get) \
  X(g_object_ref_sink) \
  X(g_object_unref) \
  X(g_signal_connect_data) \
  X(g_signal_handlers_disconnect_matched) \
  X(g_source_remove) \
  X(g_timeout_add) \
  X(g_type_check_instance_cast) \
  X(g_type_check_instance_is_a) \
  X(gdk_display_flush) \
  X(gdk_display_get_default) \
  X(gdk_display_get_default_screen) \
  X(gdk_display_get_monitor) \
  X(gdk_display_get_primary_monitor) \
  X(gdk_monitor_get_geometry) \
  X(gdk_monitor_get_height_mm) \
  X(gdk_monitor_get_scale_factor) \
  X(gdk_monitor_get_width_mm) \
  X(gdk_monitor_get_workarea) \
  X(gdk_pixbuf_loader_close) \
  X(gdk_pixbuf_loader_get_pixbuf) \
  X(gdk_pixbuf_loader_new_with_type) \
  X(gdk_pixbuf_loader_write) \
  X(gdk_screen_get_resolution) \
  X(gdk_screen_get_rgba_visual) \
  X(gdk_screen_is_composited) \
  X(gdk_set_allowed_backends) \
  X(gdk_x11_display_get_type) \
  X(gdk_x11_display_get_xdisplay) \
  X(gdk_x11_window_get_type) \
  X(gdk_x11_window_get_xid) \
  X(gtk_clipboard_get) \
  X(gtk_clipboard_set_can_store) \
  X(gtk_clipboard_set_text) \
  X(gtk_clipboard_store) \
  X(gtk_container_add) \
  X(gtk_container_get_type) \
  X(gtk_dialog_get_type) \
  X(gtk_dialog_run) \
  X(gtk_disable_setlocale) \
  X(gtk_drawing_area_new) \
  X(gtk_events_pending) \
  X(gtk_file_chooser_dialog_new) \
  X(gtk_file_chooser_get_filename) \
  X(gtk_file_chooser_get_type) \
  X(gtk_file_chooser_set_local_only) \
  X(gtk_init_check) \
  X(gtk_main_iteration) \
  X(gtk_message_dialog_new) \
  X(gtk_settings_get_for_screen) \
  X(gtk_widget_add_events) \
  X(gtk_widget_destroy) \
  X(gtk_widget_get_display) \
  X(gtk_widget_get_screen) \
  X(gtk_widget_get_visible) \
  X(gtk_widget_get_window) \
  X(gtk_widget_hide) \
  X(gtk_widget_queue_draw) \
  X(gtk_widget_realize) \
  X(gtk_widget_set_app_paintable) \
  X(gtk_widget_set_name) \
  X(gtk_widget_set_size_request) \
  X(gtk_widget_set_visual) \
  X(gtk_widget_show) \
  X(gtk_window_begin_move_drag) \
  X(gtk_window_deiconify) \
  X(gtk_window_get_position) \
  X(gtk_window_get_type) \
  X(gtk_window_iconify) \
  X(gtk_window_move) \
  X(gtk_window_new) \
  X(gtk_window_present) \
  X(gtk_window_resize) \
  X(gtk_window_set_decorated) \
  X(gtk_window_set_default_size) \
  X(gtk_window_set_icon) \
  X(gtk_window_set_modal) \
  X(gtk_window_set_resizable) \
  X(gtk_window_set_role) \
  X(gtk_window_set_title) \
  X(gtk_window_set_transient_for)

KESTRIM_LIBRARY_TABLE(GtkApi, KESTRIM_GTK_FUNCTIONS)

// GDK comes with it as its dependency. Global: GtkBuilder (behind GTK's own dialogs) finds a
// type not registered yet by looking its get_type function up in the program's global scope,
// where a linked GTK was.
constinit platform::OnDemandLibrary<GtkApi> g_gtk("libgtk-3.so.0", platform::SymbolScope::kGlobal);

// The functions, once LoadGtk succeeded: every caller below runs after CreateGtkHost or
// ReadScreenWithoutWindow did.
const GtkApi& Gtk() { return *g_gtk.Load(); }

// Opens GTK, with the drawing libraries it paints with, on the first call (any thread; later
// calls wait for the first); false when they cannot be used.
bool LoadGtk() { return LoadDrawingLibraries() && g_gtk.Load() != nullptr; }

// GTK's checked casts and type tests (GTK_WINDOW, GDK_IS_X11_DISPLAY, ...) name GObject's
// checks and the get_type functions directly; these do the same through the table.
template <typename Type>
Type* Cast(void* instance, GType type) {
  return reinterpret_cast<Type*>(Gtk().g_type_check_instance_cast(static_cast<GTypeInstance*>(instance), type));
}
bool IsA(void* instance, GType type) {
  return Gtk().g_type_check_instance_is_a(static_cast<GTypeInstance*>(instance), type);
}
GtkWindow* AsWindow(GtkWidget* widget) { return Cast<GtkWindow>(widget, Gtk().gtk_window_get_type()); }
GtkContainer* AsContainer(GtkWidget* widget) { return Cast<GtkContainer>(widget, Gtk().gtk_container_get_type()); }
GtkDialog* AsDialog(GtkWidget* widget) { return Cast<GtkDialog>(widget, Gtk().gtk_dialog_get_type()); }
GtkFileChooser* AsFileChooser(GtkWidget* widget) {
  return Cast<GtkFileChooser>(widget, Gtk().gtk_file_chooser_get_type());
}
bool IsX11Display(GdkDisplay* display) { return IsA(display, Gtk().gdk_x11_display_get_type()); }
bool IsX11Window(GdkWindow* window) { return IsA(window, Gtk().gdk_x11_window_get_type()); }

// g_signal_connect and g_signal_handlers_disconnect_by_data, through the table.
void Connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  Gtk().g_signal_connect_data(instance, signal, handler, data, nullptr, static_cast<GConnectFlags>(0));
}
void DisconnectAll(gpointer instance, gpointer data) {
  Gtk().g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

class GtkHostWindow : public HostWindow {
 public:
  GtkHostWindow(const HostWindowParams& attrs, HostWindow* owner, HostWindowEvents* events) : events_(events) {
    window_ = Gtk().gtk_window_new(GTK_WINDOW_TOPLEVEL);
    (Gtk().g_object_ref_sink)(window_);  // parenthesized: GLib has a macro of that name
    Gtk().gtk_window_set_title(AsWindow(window_), attrs.title.c_str());
    Gtk().gtk_window_set_role(AsWindow(window_), attrs.class_name.c_str());
    Gtk().gtk_widget_set_name(window_, attrs.class_name.c_str());
    Gtk().gtk_window_set_decorated(AsWindow(window_), FALSE);
    Gtk().gtk_window_set_resizable(AsWindow(window_), FALSE);
    Gtk().gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* screen = Gtk().gtk_widget_get_screen(window_);
    if (attrs.transparent && Gtk().gdk_screen_is_composited(screen)) {
      if (GdkVisual* visual = Gtk().gdk_screen_get_rgba_visual(screen)) Gtk().gtk_widget_set_visual(window_, visual);
    }
    if (owner != nullptr) {
      Gtk().gtk_window_set_transient_for(AsWindow(window_), AsWindow(static_cast<GtkHostWindow*>(owner)->window_));
    }
    area_ = Gtk().gtk_drawing_area_new();
    Gtk().gtk_widget_set_size_request(area_, attrs.size.cx, attrs.size.cy);
    Gtk().gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK);
    Gtk().gtk_container_add(AsContainer(window_), area_);
    Gtk().gtk_window_set_default_size(AsWindow(window_), attrs.size.cx, attrs.size.cy);
    size_ = attrs.size;
    Connect(area_, "draw", G_CALLBACK(OnDraw), this);
    Connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
    Connect(area_, "button-release-event", G_CALLBACK(OnButtonRelease), this);
    Connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    Connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    Connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    Gtk().gtk_widget_show(area_);
  }

  ~GtkHostWindow() override {
    DisconnectAll(area_, this);
    DisconnectAll(window_, this);
    Gtk().gtk_widget_destroy(window_);
    Gtk().g_object_unref(window_);
  }

  void Show(bool visible) override {
    if (visible) {
      Gtk().gtk_widget_show(window_);
      return;
    }
    Gtk().gtk_widget_hide(window_);
    // Gone at once, with any box destroyed before it: the caller may block before the loop runs
    // again (the quit's stop waits for the task), and until then the requests sit in our buffer.
    Gtk().gdk_display_flush(Gtk().gtk_widget_get_display(window_));
  }
  bool IsShown() const override { return Gtk().gtk_widget_get_visible(window_); }
  void SetTitle(const std::string& title) override { Gtk().gtk_window_set_title(AsWindow(window_), title.c_str()); }

  void SetIcon(std::span<const unsigned char> png) override {
    GdkPixbufLoader* loader = Gtk().gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    if (Gtk().gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && Gtk().gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = Gtk().gdk_pixbuf_loader_get_pixbuf(loader)) Gtk().gtk_window_set_icon(AsWindow(window_), pixbuf);
    } else {
      Gtk().gdk_pixbuf_loader_close(loader, nullptr);
    }
    Gtk().g_object_unref(loader);
  }

  void Resize(Size size) override {
    size_ = size;
    Gtk().gtk_widget_set_size_request(area_, size.cx, size.cy);
    Gtk().gtk_window_resize(AsWindow(window_), size.cx, size.cy);
  }

  void Move(int x, int y) override { Gtk().gtk_window_move(AsWindow(window_), x, y); }

  Rect Frame() const override {
    int x = 0;
    int y = 0;
    Gtk().gtk_window_get_position(AsWindow(window_), &x, &y);
    return {x, y, x + size_.cx, y + size_.cy};
  }

  void SetModalFor(HostWindow* owner) override {
    if (owner != nullptr) {
      Gtk().gtk_window_set_transient_for(AsWindow(window_), AsWindow(static_cast<GtkHostWindow*>(owner)->window_));
    }
    Gtk().gtk_window_set_modal(AsWindow(window_), TRUE);
  }

  void Invalidate() override { Gtk().gtk_widget_queue_draw(area_); }

  void BeginMoveDrag(int x, int y) override {
    (void)x, (void)y;
    Gtk().gtk_window_begin_move_drag(AsWindow(window_), 1, press_root_x_, press_root_y_, press_time_);
  }

  void Minimize() override { Gtk().gtk_window_iconify(AsWindow(window_)); }

  GtkWidget* widget() const { return window_; }

  void Raise() override {
    Gtk().gtk_widget_show(window_);
    Gtk().gtk_window_deiconify(AsWindow(window_));
    Gtk().gtk_window_present(AsWindow(window_));
  }

  std::optional<uint32_t> X11WindowId() override {
    GdkDisplay* display = Gtk().gtk_widget_get_display(window_);
    if (display == nullptr || !IsX11Display(display)) return std::nullopt;
    // A window not shown yet has its native window only once realized.
    Gtk().gtk_widget_realize(window_);
    GdkWindow* native = Gtk().gtk_widget_get_window(window_);
    if (native == nullptr || !IsX11Window(native)) return std::nullopt;
    return static_cast<uint32_t>(Gtk().gdk_x11_window_get_xid(native));
  }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<GtkHostWindow*>(self)->events_->OnPaint(cr);
    return TRUE;
  }
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
    self->press_root_x_ = static_cast<int>(e->x_root);
    self->press_root_y_ = static_cast<int>(e->y_root);
    self->press_time_ = e->time;
    self->events_->OnMouseDown(static_cast<int>(e->x), static_cast<int>(e->y));
    return TRUE;
  }
  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
    if (e->button != 1) return FALSE;
    static_cast<GtkHostWindow*>(data)->events_->OnMouseUp(static_cast<int>(e->x), static_cast<int>(e->y));
    return TRUE;
  }
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    static_cast<GtkHostWindow*>(data)->events_->OnMouseMove(static_cast<int>(e->x), static_cast<int>(e->y));
    return TRUE;
  }
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    static_cast<GtkHostWindow*>(data)->events_->OnMouseLeave();
    return FALSE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // The kit decides: the request goes through the window's OnClose.
    static_cast<GtkHostWindow*>(data)->events_->OnCloseRequest();
    return TRUE;
  }

  HostWindowEvents* events_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  Size size_;
  int press_root_x_ = 0;
  int press_root_y_ = 0;
  guint32 press_time_ = GDK_CURRENT_TIME;
};

// A text property of a window, at most `max_longs` 32-bit units; "" when it has none.
std::string TextProperty(Display* d, ::Window w, Atom property, long max_longs) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (Gtk().XGetWindowProperty(d, w, property, 0, max_longs, False, XA_STRING, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 8) {
    text.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) Gtk().XFree(data);
  return text;
}

std::string WindowRole(Display* d, ::Window w) {
  return TextProperty(d, w, Gtk().XInternAtom(d, "WM_WINDOW_ROLE", False), 256);
}

// "Xft.dpi" of the X resource manager string (the root window's RESOURCE_MANAGER, which xrdb
// sets), read afresh; 0 when it holds none.
double XftDpiResource(GdkDisplay* display) {
  if (display == nullptr || !IsX11Display(display)) return 0;
  Display* d = Gtk().gdk_x11_display_get_xdisplay(display);
  const std::string resources = TextProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 1 << 16);
  if (resources.empty()) return 0;
  Gtk().XrmInitialize();
  XrmDatabase database = Gtk().XrmGetStringDatabase(resources.c_str());
  if (database == nullptr) return 0;
  char* kind = nullptr;
  XrmValue value{};
  double dpi = 0;
  if (Gtk().XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &kind, &value) && value.addr != nullptr) {
    dpi = Gtk().g_ascii_strtod(value.addr, nullptr);
  }
  Gtk().XrmDestroyDatabase(database);
  return dpi > 0 ? dpi : 0;
}

// True when a settings daemon (an XSETTINGS manager) serves the screen; without one GTK's
// resolution is only its own default.
bool HasSettingsDaemon(GdkDisplay* display) {
  if (display == nullptr || !IsX11Display(display)) return true;  // Wayland: the compositor's
  Display* d = Gtk().gdk_x11_display_get_xdisplay(display);
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  return Gtk().XGetSelectionOwner(d, Gtk().XInternAtom(d, selection.c_str(), False)) != None;
}

// Logical pixels per inch of the font resolution, per scale unit: the settings daemon's Xft/DPI
// through GTK; without a daemon the X resource "Xft.dpi" that plain X sessions set, as GTK reads
// it; else GTK's own value, else 96.
double FontResolution(GdkDisplay* display) {
  if (!HasSettingsDaemon(display)) {
    const double resource = XftDpiResource(display);
    if (resource > 0) return resource;
  }
  GdkScreen* screen = Gtk().gdk_display_get_default_screen(display);
  const double resolution = Gtk().gdk_screen_get_resolution(screen);
  if (resolution > 0) return resolution;
  gint xft_dpi = -1;
  if (GtkSettings* settings = Gtk().gtk_settings_get_for_screen(screen)) {
    Gtk().g_object_get(settings, "gtk-xft-dpi", &xft_dpi, nullptr);
  }
  return xft_dpi > 0 ? xft_dpi / 1024.0 : 96.0;
}

std::optional<ScreenMetrics> ReadPrimaryScreen(GdkDisplay* display) {
  GdkMonitor* monitor = display != nullptr ? Gtk().gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = Gtk().gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry;
  Gtk().gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = std::max(1, Gtk().gdk_monitor_get_scale_factor(monitor));
  ScreenMetrics metrics;
  metrics.width = geometry.width * scale;
  metrics.height = geometry.height * scale;
  // The font resolution carries a fractional text scale (Xft.dpi); GDK gives it per scale unit.
  metrics.dpi_x = FontResolution(display) * scale;
  metrics.width_mm = Gtk().gdk_monitor_get_width_mm(monitor);
  metrics.height_mm = Gtk().gdk_monitor_get_height_mm(monitor);
  return metrics;
}

// The client windows: the window manager's list when there is one, else the root's children
// and (for reparenting managers without the list) their children.
std::vector<::Window> ClientWindows(Display* d) {
  std::vector<::Window> out;
  const ::Window root = DefaultRootWindow(d);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (Gtk().XGetWindowProperty(d, root, Gtk().XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* list = reinterpret_cast<const ::Window*>(data);
    out.assign(list, list + count);
  }
  if (data != nullptr) Gtk().XFree(data);
  if (!out.empty()) return out;
  ::Window root_out = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (Gtk().XQueryTree(d, root, &root_out, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(children[i]);
      ::Window* inner = nullptr;
      unsigned int m = 0;
      if (Gtk().XQueryTree(d, children[i], &root_out, &parent, &inner, &m) != 0) {
        out.insert(out.end(), inner, inner + m);
        if (inner != nullptr) Gtk().XFree(inner);
      }
    }
    if (children != nullptr) Gtk().XFree(children);
  }
  return out;
}

gboolean OnRepeat(gpointer tick) {
  (*static_cast<std::function<void()>*>(tick))();
  return G_SOURCE_CONTINUE;
}

gboolean OnWaitTimeout(gpointer fired) {
  *static_cast<bool*>(fired) = true;
  return G_SOURCE_REMOVE;
}

class GtkHost : public Host {
 public:
  std::unique_ptr<HostWindow> CreateWindow(const HostWindowParams& attrs, HostWindow* owner,
                                           HostWindowEvents* events) override {
    return std::make_unique<GtkHostWindow>(attrs, owner, events);
  }

  int64_t NowMs() override { return Gtk().g_get_monotonic_time() / 1000; }

  bool Iterate(int64_t timeout_ms) override {
    if (timeout_ms == 0) {
      Gtk().g_main_context_iteration(nullptr, FALSE);
      return true;
    }
    bool fired = false;
    guint source = 0;
    if (timeout_ms > 0) source = Gtk().g_timeout_add(static_cast<guint>(timeout_ms), OnWaitTimeout, &fired);
    Gtk().g_main_context_iteration(nullptr, TRUE);
    if (source != 0 && !fired) Gtk().g_source_remove(source);
    return true;
  }

  void Wake() override { Gtk().g_main_context_wakeup(nullptr); }

  // A GLib source of the default context: GTK's own loops (a native dialog's) dispatch it too.
  void RepeatOnUiThread(int64_t period_ms, std::function<void()> tick) override {
    auto* kept = new std::function<void()>(std::move(tick));  // lives as long as the host
    Gtk().g_timeout_add(static_cast<guint>(period_ms), OnRepeat, kept);
  }

  Size ScreenSize() override {
    GdkDisplay* display = Gtk().gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? Gtk().gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = Gtk().gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return {1024, 768};
    GdkRectangle area;
    Gtk().gdk_monitor_get_workarea(monitor, &area);
    return {area.width, area.height};
  }

  std::optional<ScreenMetrics> PrimaryScreen() override { return ReadPrimaryScreen(Gtk().gdk_display_get_default()); }

  std::optional<std::filesystem::path> PickFolder(HostWindow* owner, const std::string& title) override {
    GtkWindow* parent = owner != nullptr ? AsWindow(static_cast<GtkHostWindow*>(owner)->widget()) : nullptr;
    GtkWidget* dialog = Gtk().gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    Gtk().gtk_window_set_modal(AsWindow(dialog), TRUE);
    // Local folders only: a selection must have a file-system path.
    Gtk().gtk_file_chooser_set_local_only(AsFileChooser(dialog), TRUE);
    Gtk().gtk_window_set_role(AsWindow(dialog), kFolderPickerRole);
    std::optional<std::filesystem::path> chosen;
    if (Gtk().gtk_dialog_run(AsDialog(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = Gtk().gtk_file_chooser_get_filename(AsFileChooser(dialog))) {
        chosen = std::filesystem::path(name);
        Gtk().g_free(name);
      }
    }
    Gtk().gtk_widget_destroy(dialog);
    return chosen;
  }

  void ShowNotice(const std::string& title, const std::string& text) override {
    GtkWidget* dialog =
        Gtk().gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    Gtk().gtk_window_set_title(AsWindow(dialog), title.c_str());
    Gtk().gtk_window_set_role(AsWindow(dialog), kNoticeRole);
    Gtk().gtk_dialog_run(AsDialog(dialog));
    Gtk().gtk_widget_destroy(dialog);
    // The notice leaves the screen before the caller goes on (or the process ends).
    while (Gtk().gtk_events_pending()) Gtk().gtk_main_iteration();
  }

  bool RaiseWindowOfClass(const std::string& class_name) override {
    GdkDisplay* display = Gtk().gdk_display_get_default();
    if (display == nullptr || !IsX11Display(display) || class_name.empty()) return false;
    Display* d = Gtk().gdk_x11_display_get_xdisplay(display);
    for (::Window w : ClientWindows(d)) {
      if (WindowRole(d, w) != class_name) continue;
      Gtk().XMapRaised(d, w);
      // Ask the window manager to activate it (no effect without one).
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = Gtk().XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a pager-like tool: the request is the user's
      event.xclient.data.l[1] = CurrentTime;
      Gtk().XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      Gtk().XFlush(d);
      return true;
    }
    return false;
  }
};

// Plain text on the CLIPBOARD selection, handed to the clipboard manager so that it stays
// after the process ends (when no manager runs, it stays while the process lives).
int WriteClipboardText(const std::string& text) {
  GtkClipboard* clipboard = Gtk().gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return ENODEV;
  Gtk().gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  Gtk().gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  Gtk().gtk_clipboard_store(clipboard);
  return 0;
}

bool InitGtk() {
  // The desktop's display only; trying the others (the HTML one) makes GLib create a cache
  // folder in the user's home, even when no display can be opened.
  Gtk().gdk_set_allowed_backends("wayland,x11");
  return Gtk().gtk_init_check(nullptr, nullptr);
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool DisplayMayOpen() {
  // X11: Xlib opens nothing without DISPLAY, and an empty one names no server.
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  // Wayland: GDK gives up without XDG_RUNTIME_DIR; libwayland then takes the socket handed over
  // in WAYLAND_SOCKET, else connects to WAYLAND_DISPLAY ("wayland-0" when unset), a path of its
  // own when absolute, else a name in XDG_RUNTIME_DIR, which must then be absolute.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr) return false;
  if (std::getenv("WAYLAND_SOCKET") != nullptr) return true;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr) name = "wayland-0";
  if (name[0] == '/') return IsSocket(name);
  return runtime_dir[0] == '/' && IsSocket(std::string(runtime_dir) + "/" + name);
}

std::string GtkLoadFailure() {
  const std::string drawing = DrawingLibrariesFailure();
  return drawing.empty() ? g_gtk.Failure() : drawing;
}

std::optional<ScreenMetrics> ReadScreenWithoutWindow() {
  if (!DisplayMayOpen() || !LoadGtk()) return std::nullopt;
  // A run without a window keeps the C locale it had (number parsing must not change).
  Gtk().gtk_disable_setlocale();
  if (!InitGtk()) return std::nullopt;
  return ReadPrimaryScreen(Gtk().gdk_display_get_default());
}

std::unique_ptr<Host> CreateGtkHost() {
  if (!DisplayMayOpen() || !LoadGtk()) return nullptr;
  if (!InitGtk()) return nullptr;
  platform::SetClipboardWriter(WriteClipboardText);
  return std::make_unique<GtkHost>();
}

}  // namespace uikit

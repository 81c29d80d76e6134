#include "kits/uikit/gtk_host.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace uikit {
namespace {

class GtkHostWindow : public HostWindow {
 public:
  GtkHostWindow(const HostWindowParams& attrs, HostWindow* owner, HostWindowEvents* events) : events_(events) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), attrs.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), attrs.class_name.c_str());
    gtk_widget_set_name(window_, attrs.class_name.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (attrs.transparent && gdk_screen_is_composited(screen)) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    }
    if (owner != nullptr) {
      gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(static_cast<GtkHostWindow*>(owner)->window_));
    }
    area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(area_, attrs.size.cx, attrs.size.cy);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    gtk_window_set_default_size(GTK_WINDOW(window_), attrs.size.cx, attrs.size.cy);
    size_ = attrs.size;
    g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(OnButtonRelease), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_widget_show(area_);
  }

  ~GtkHostWindow() override {
    g_signal_handlers_disconnect_by_data(area_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void Show(bool visible) override {
    if (visible) gtk_widget_show(window_);
    else gtk_widget_hide(window_);
  }
  bool IsShown() const override { return gtk_widget_get_visible(window_); }
  void SetTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  void SetIcon(std::span<const unsigned char> png) override {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  void Resize(Size size) override {
    size_ = size;
    gtk_widget_set_size_request(area_, size.cx, size.cy);
    gtk_window_resize(GTK_WINDOW(window_), size.cx, size.cy);
  }

  void Move(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }

  Rect Frame() const override {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return {x, y, x + size_.cx, y + size_.cy};
  }

  void SetModalFor(HostWindow* owner) override {
    if (owner != nullptr) {
      gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(static_cast<GtkHostWindow*>(owner)->window_));
    }
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
  }

  void Invalidate() override { gtk_widget_queue_draw(area_); }

  void BeginMoveDrag(int x, int y) override {
    (void)x, (void)y;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, press_root_x_, press_root_y_, press_time_);
  }

  void Minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }

  GtkWidget* widget() const { return window_; }

  void Raise() override {
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  std::optional<uint32_t> X11WindowId() override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    // A window not shown yet has its native window only once realized.
    gtk_widget_realize(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
    return static_cast<uint32_t>(gdk_x11_window_get_xid(native));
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
  if (XGetWindowProperty(d, w, property, 0, max_longs, False, XA_STRING, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 8) {
    text.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

std::string WindowRole(Display* d, ::Window w) {
  return TextProperty(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), 256);
}

// "Xft.dpi" of the X resource manager string (the root window's RESOURCE_MANAGER, which xrdb
// sets), read afresh; 0 when it holds none.
double XftDpiResource(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* d = gdk_x11_display_get_xdisplay(display);
  const std::string resources = TextProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 1 << 16);
  if (resources.empty()) return 0;
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources.c_str());
  if (database == nullptr) return 0;
  char* kind = nullptr;
  XrmValue value{};
  double dpi = 0;
  if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &kind, &value) && value.addr != nullptr) {
    dpi = g_ascii_strtod(value.addr, nullptr);
  }
  XrmDestroyDatabase(database);
  return dpi > 0 ? dpi : 0;
}

// True when a settings daemon (an XSETTINGS manager) serves the screen; without one GTK's
// resolution is only its own default.
bool HasSettingsDaemon(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return true;  // Wayland: the compositor's
  Display* d = gdk_x11_display_get_xdisplay(display);
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
}

// Logical pixels per inch of the font resolution, per scale unit: the settings daemon's Xft/DPI
// through GTK; without a daemon the X resource "Xft.dpi" that plain X sessions set, as GTK reads
// it; else GTK's own value, else 96.
double FontResolution(GdkDisplay* display) {
  if (!HasSettingsDaemon(display)) {
    const double resource = XftDpiResource(display);
    if (resource > 0) return resource;
  }
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const double resolution = gdk_screen_get_resolution(screen);
  if (resolution > 0) return resolution;
  gint xft_dpi = -1;
  if (GtkSettings* settings = gtk_settings_get_for_screen(screen)) {
    g_object_get(settings, "gtk-xft-dpi", &xft_dpi, nullptr);
  }
  return xft_dpi > 0 ? xft_dpi / 1024.0 : 96.0;
}

std::optional<ScreenMetrics> ReadPrimaryScreen(GdkDisplay* display) {
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  ScreenMetrics metrics;
  metrics.width = geometry.width * scale;
  metrics.height = geometry.height * scale;
  // The font resolution carries a fractional text scale (Xft.dpi); GDK gives it per scale unit.
  metrics.dpi_x = FontResolution(display) * scale;
  metrics.width_mm = gdk_monitor_get_width_mm(monitor);
  metrics.height_mm = gdk_monitor_get_height_mm(monitor);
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
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* list = reinterpret_cast<const ::Window*>(data);
    out.assign(list, list + count);
  }
  if (data != nullptr) XFree(data);
  if (!out.empty()) return out;
  ::Window root_out = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root_out, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(children[i]);
      ::Window* inner = nullptr;
      unsigned int m = 0;
      if (XQueryTree(d, children[i], &root_out, &parent, &inner, &m) != 0) {
        out.insert(out.end(), inner, inner + m);
        if (inner != nullptr) XFree(inner);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return out;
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

  int64_t NowMs() override { return g_get_monotonic_time() / 1000; }

  bool Iterate(int64_t timeout_ms) override {
    if (timeout_ms == 0) {
      g_main_context_iteration(nullptr, FALSE);
      return true;
    }
    bool fired = false;
    guint source = 0;
    if (timeout_ms > 0) source = g_timeout_add(static_cast<guint>(timeout_ms), OnWaitTimeout, &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (source != 0 && !fired) g_source_remove(source);
    return true;
  }

  void Wake() override { g_main_context_wakeup(nullptr); }

  Size ScreenSize() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return {1024, 768};
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return {area.width, area.height};
  }

  std::optional<ScreenMetrics> PrimaryScreen() override { return ReadPrimaryScreen(gdk_display_get_default()); }

  std::optional<std::filesystem::path> PickFolder(HostWindow* owner, const std::string& title) override {
    GtkWindow* parent = owner != nullptr ? GTK_WINDOW(static_cast<GtkHostWindow*>(owner)->widget()) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Local folders only: a selection must have a file-system path.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_role(GTK_WINDOW(dialog), kFolderPickerRole);
    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  void ShowNotice(const std::string& title, const std::string& text) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_role(GTK_WINDOW(dialog), kNoticeRole);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // The notice leaves the screen before the caller goes on (or the process ends).
    while (gtk_events_pending()) gtk_main_iteration();
  }

  bool RaiseWindowOfClass(const std::string& class_name) override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || class_name.empty()) return false;
    Display* d = gdk_x11_display_get_xdisplay(display);
    for (::Window w : ClientWindows(d)) {
      if (WindowRole(d, w) != class_name) continue;
      XMapRaised(d, w);
      // Ask the window manager to activate it (no effect without one).
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a pager-like tool: the request is the user's
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      XFlush(d);
      return true;
    }
    return false;
  }
};


// Plain text on the CLIPBOARD selection, handed to the clipboard manager so that it stays
// after the process ends (when no manager runs, it stays while the process lives).
int WriteClipboardText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return ENODEV;
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  return 0;
}

bool InitGtk() {
  // The desktop's display only; trying the others (the HTML one) makes GLib create a cache
  // folder in the user's home, even when no display can be opened.
  gdk_set_allowed_backends("wayland,x11");
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace

std::optional<ScreenMetrics> ReadScreenWithoutWindow() {
  // A run without a window keeps the C locale it had (number parsing must not change).
  gtk_disable_setlocale();
  if (!InitGtk()) return std::nullopt;
  return ReadPrimaryScreen(gdk_display_get_default());
}

std::unique_ptr<Host> CreateGtkHost() {
  if (!InitGtk()) return nullptr;
  platform::SetClipboardWriter(WriteClipboardText);
  return std::make_unique<GtkHost>();
}

}  // namespace uikit

// The host's window: a WebKit view in an undecorated window, reparented into
// the template page's frame and kept its size; only the page's own
// addresses load in it.
#include <gdk/gdkx.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <fstream>
#include <string>

#include "mockup_core/host_bridge.h"
#include "template_host/host.h"

namespace kestrune::template_host {

// Builds the view, puts its window inside the frame of another process and keeps it fitted there
// until the frame goes. The order matters: the window is realized, reparented and only then shown,
// and the page loads last, when the bridge and the signal handlers are in place. A repeating tick
// then follows the frame's size, rereads the theme and retries the ready report, which needs the
// page's call, a mapped window and a usable size. X calls on windows that may vanish at any moment
// run inside GDK error traps.
void Host::build_view() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "免费套图运行器");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
  // The detail after "::" is the handler's name and has to match HANDLER.
  g_signal_connect(content, "script-message-with-reply-received::kestrune", G_CALLBACK(&Host::on_bridge_call), this);
  const std::string script = bridge_script();
  // Injected at document start, so the bridge object exists before the page's own scripts run, and
  // only in the top frame.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // Nothing a page stores reaches the disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(&Host::on_download), this);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  // The view holds its own references from here on.
  g_object_unref(context);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Host::on_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Host::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Host::on_crash), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Host::on_press), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&Host::on_map), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Realizing creates the X window without showing it, so it can be moved into the frame before it
  // is ever seen on the desktop.
  gtk_widget_realize(window_);
  embed();
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, (base_ + "/page").c_str());
}

std::string Host::bridge_script() const {
  std::string methods;
  // Each name becomes a function that posts the method and its arguments and returns the promise
  // of the reply. A new method needs its name here and a branch in dispatch. page_ready is left
  // out because the script calls it itself, once the document is parsed.
  for (std::string_view name : {host_bridge::PICK_INPUTS, host_bridge::READ_INPUT, host_bridge::SAVE_RESULT,
                                host_bridge::PICK_OUTPUT, host_bridge::THEME, host_bridge::BEGIN_BATCH})
    methods += std::string(name) + ":(...args)=>call('" + std::string(name) + "',args),";
  return "(()=>{const call=(method,args)=>window.webkit.messageHandlers." + std::string(HANDLER) +
         ".postMessage({method:method,args:args});"
         "Object.defineProperty(window,'" + std::string(host_bridge::OBJECT) + "',{value:Object.freeze({api:Object.freeze({" +
         methods + "})})});window.XW_NATIVE_BASE=" + json(base_).dump() +
         ";const ready=()=>{window.dispatchEvent(new Event('" + std::string(host_bridge::READY_EVENT) +
         "'));call('page_ready',[]);};"
         "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',ready);else ready();})();";
}

void Host::embed() {
  // A missing key reads as null here. Without a usable number parent_ stays 0, the window remains
  // a top-level one, and following and focusing do nothing.
  const json& hwnd = request_["parent_hwnd"];
  if (!hwnd.is_number_unsigned() && !hwnd.is_number_integer()) return;
  parent_ = hwnd.get<unsigned long>();
  GdkWindow* own = gtk_widget_get_window(window_);
  if (!GDK_IS_X11_WINDOW(own) || parent_ == 0) return;
  Display* display = GDK_WINDOW_XDISPLAY(own);
  gdk_x11_display_error_trap_push(gdk_window_get_display(own));
  XReparentWindow(display, GDK_WINDOW_XID(own), parent_, 0, 0);
  // Waits until the server has handled the request, so a frame that no longer exists shows up as
  // an error inside the trap.
  XSync(display, False);
  if (gdk_x11_display_error_trap_pop(gdk_window_get_display(own)) != 0) {
    report({{"stage", "error"}, {"message", "模板显示区域已关闭"}});
    gtk_main_quit();
    return;
  }
  // Takes the frame's size before the window is first shown.
  follow_parent();
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  std::ofstream(fs::u8path(request_.value("root", std::string("."))) / "host_window.txt")
      << GDK_WINDOW_XID(own) << " " << ::getpid() << "\n";
#endif
}

void Host::follow_parent() {
  if (parent_ == 0 || !window_) return;
  GdkWindow* own = gtk_widget_get_window(window_);
  if (!own) return;
  Display* display = GDK_WINDOW_XDISPLAY(own);
  GdkDisplay* gdk_display = gdk_window_get_display(own);
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  gdk_x11_display_error_trap_push(gdk_display);
  const Status ok = XGetGeometry(display, parent_, &root, &x, &y, &width, &height, &border, &depth);
  // An X error or a zero status both mean the frame can no longer be asked, which ends the main
  // loop and with it the host.
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0 || !ok) {
    gtk_main_quit();
    return;
  }
  // Acts only on a change: a frame of 800 by 600 resizes once, and later ticks do nothing until it
  // differs.
  if (static_cast<int>(width) != width_ || static_cast<int>(height) != height_) {
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    // X refuses a size of 0, so at least 1 is asked for. The stored size stays the frame's own, so
    // a collapsed frame does not cause a resize on each tick.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, width_), std::max(1, height_));
    XMoveResizeWindow(display, GDK_WINDOW_XID(own), 0, 0, std::max(1u, width), std::max(1u, height));
  }
}

gboolean Host::on_tick(gpointer self) {
  auto* host = static_cast<Host*>(self);
  host->follow_parent();
  // The page's theme call returns theme_, so a changed theme file shows there after the next tick.
  host->read_theme();
  host->maybe_ready();
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  host->probe();
#endif
  return G_SOURCE_CONTINUE;
}

gboolean Host::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Host*>(self)->mapped_ = true;
  static_cast<Host*>(self)->maybe_ready();
  return FALSE;
}

void Host::maybe_ready() {
  // The page's call and the mapping may come in either order; whichever is last gets past this
  // line, and the report goes out once.
  if (ready_sent_ || !page_ready_ || !mapped_) return;
  GtkAllocation size{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &size);
  // A view of 20 pixels or less either way counts as not laid out yet; a later tick tries again.
  if (size.width <= 20 || size.height <= 20) return;
  ready_sent_ = true;
  report({{"stage", "ready"},
          {"visible", gtk_widget_get_mapped(GTK_WIDGET(view_)) == TRUE},
          {"ui_ready", true},
          {"width", size.width},
          {"height", size.height},
          {"message", "模板已加载"}});
}

gboolean Host::on_press(GtkWidget*, GdkEvent*, gpointer self) {
  auto* host = static_cast<Host*>(self);
  GdkWindow* own = gtk_widget_get_window(host->window_);
  if (own && host->parent_) {
    gdk_x11_display_error_trap_push(gdk_window_get_display(own));
    // X reports an error when the window is not viewable at that moment; the trap drops it, and
    // the next click tries again.
    XSetInputFocus(GDK_WINDOW_XDISPLAY(own), GDK_WINDOW_XID(own), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(own));
  }
  // FALSE lets the click go on to the page.
  return FALSE;
}

gboolean Host::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer self) {
  auto* host = static_cast<Host*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    // The closing slash makes the token match whole: without it a base ending in "ab" would also
    // accept an address going on with "abc/".
    const std::string own = host->base_ + "/";
    if (uri.rfind(own, 0) != 0 && uri.rfind("about:", 0) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Leaves the decision to WebKit's default, also for the kinds not handled above.
  return FALSE;
}

void Host::on_crash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  // Only reports: the window and the main loop stay until the frame closes.
  static_cast<Host*>(self)->report({{"stage", "error"}, {"message", "模板页面已意外结束，请重新打开模板"}});
}

}  // namespace kestrune::template_host

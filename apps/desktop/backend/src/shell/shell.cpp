/*
 * Runs the desktop program from start to exit. run_desktop_shell builds the shared Shell, runs the
 * GTK application and takes the parts down in order once the loop has ended. The first activation
 * sets up the web context and then one window around one view; under automation the window waits
 * until a WebDriver session asks for a view. Closing takes several passes through the window's
 * delete-event: the back end may refuse, then the page is asked to save, and a new close request
 * follows when that wait is over. The callbacks here run on the event thread, so they share the
 * Shell's fields without locks.
 */
#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio-core/json.hpp"
#include "backend/build_identity.hpp"
#include "backend/commands.hpp"
#include "backend/job_control.hpp"
#include "backend/local_media_server.hpp"
#include "backend/paths.hpp"
#include "backend/startup.hpp"
#include "desktop_integration.hpp"
#include "downloads.hpp"
#include "file_drops.hpp"
#include "main_loop.hpp"
#include "page_bridge.hpp"
#include "page_painting.hpp"
#include "page_scheme.hpp"
#include "shell_host.hpp"
#include "shell_state.hpp"
#include "window_state.hpp"

namespace lumetra::shell {
namespace {

constexpr const char* kWindowTitle = "Lumetra \u2014 DJ Loudness & True-Peak Preparation";

// ---------------------------------------------------------------------------------------------
// The window

void remember_geometry(Shell& shell) {
  // A pending timer is dropped first, as the write below already covers what it would have saved.
  if (shell.save_geometry_source != 0) {
    g_source_remove(shell.save_geometry_source);
    shell.save_geometry_source = 0;
  }
  save_window_state(window_state_file(), shell.geometry);
}

// Geometry changes arrive in bursts while the user drags; write once things settle.
void schedule_geometry_save(Shell& shell) {
  // A running timer is left alone, not restarted, and it reads the geometry only when it fires.
  // Moves at 0, 100 and 400 ms give one write at 500 ms, holding the position from 400 ms.
  if (shell.save_geometry_source != 0) {
    return;
  }
  shell.save_geometry_source = g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        // GLib destroys this source on return, so its id must be forgotten here. Otherwise no
        // later change would start a timer, and remember_geometry would remove an id that no
        // longer exists.
        shell->save_geometry_source = 0;
        save_window_state(window_state_file(), shell->geometry);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// The page ends with the window and gets no unload, so before closing, the window asks the page
// to save its library (the save is debounced there) and closes once that save has reached the
// back end, or after a few seconds if the page does not answer.
constexpr guint kPageSaveWaitMs = 3000;

// Called by both the timeout and the page's answer. The first one moves the state from Waiting to
// Done, and the later one finds it changed and returns. Done is set before the close request
// because the delete-event handler reads it to let the window go.
void finish_page_save(Shell& shell) {
  if (shell.page_save != PageSave::Waiting) {
    return;
  }
  shell.page_save = PageSave::Done;
  if (shell.window != nullptr) {
    gtk_window_close(shell.window);
  }
}

void save_page_then_close(Shell& shell) {
  // Further close requests during the wait start neither a second save nor a second timer.
  if (shell.page_save == PageSave::Waiting) {
    return;
  }
  if (shell.view == nullptr) {
    shell.page_save = PageSave::Done;
    return;
  }
  shell.page_save = PageSave::Waiting;
  // The timer's id is not kept: when the page answers first, the timer still fires and
  // finish_page_save ignores it.
  g_timeout_add(
      kPageSaveWaitMs,
      [](gpointer data) -> gboolean {
        finish_page_save(*static_cast<Shell*>(data));
        return G_SOURCE_REMOVE;
      },
      &shell);
  // WebKit waits for the promise the script returns, so the callback runs once the page's save has
  // settled. A page without the hook returns null straight away, and then() drops the save's own
  // result, which is not needed here.
  webkit_web_view_call_async_javascript_function(
      shell.view,
      "return window.__lumetraBeforeClose ? window.__lumetraBeforeClose().then(() => null) : null;",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        // A script error or a failed save ends the wait just as a success does, so neither can
        // keep the window open.
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);
        finish_page_save(*static_cast<Shell*>(data));
      },
      &shell);
}

// These properties can only be given at construction, so the context, content manager and settings
// must exist before the view. A view handed to a WebDriver session has to be made with the
// automation flag set.
WebKitWebView* create_web_view(Shell& shell, bool controlled_by_automation) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                      "user-content-manager", shell.content, "settings",
                                      shell.settings, "is-controlled-by-automation",
                                      controlled_by_automation ? TRUE : FALSE, nullptr));
}

// Keeps the view on the page: links and scripts cannot take it anywhere else.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other kinds of decision, such as new windows and responses, to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  // Exports the page offers as downloads are blob addresses of the page's own origin.
  if (target.starts_with(std::string(kPageOrigin) + "/") ||
      target.starts_with(std::string("blob:") + kPageOrigin + "/") || target == "about:blank") {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void build_window(const ShellRef& shell, WebKitWebView* view) {
  // One ShellRef serves all the handlers connected below; the window takes ownership of it near
  // the end of this function.
  auto* data = new ShellRef(shell);
  GtkWidget* window = gtk_application_window_new(shell->app);
  shell->window = GTK_WINDOW(window);
  shell->view = view;
  gtk_window_set_title(shell->window, kWindowTitle);
  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(shell->window, nullptr, &minimum, GDK_HINT_MIN_SIZE);

  shell->geometry = load_window_state(window_state_file());
  gtk_window_set_default_size(shell->window, shell->geometry.width, shell->geometry.height);
  // This asks whether a position was saved, not whether it is non-zero, so a window at x = 0 is
  // put back there. Without both coordinates the window manager chooses the place.
  if (shell->geometry.x && shell->geometry.y) {
    gtk_window_move(shell->window, *shell->geometry.x, *shell->geometry.y);
  }
  // Size and position are set first, so that leaving the maximized or fullscreen state has a
  // normal geometry to return to.
  if (shell->geometry.maximized) {
    gtk_window_maximize(shell->window);
  }
  if (shell->geometry.fullscreen) {
    gtk_window_fullscreen(shell->window);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  connect_drops(shell, GTK_WIDGET(view), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // WebDriver's close-window and window.close() arrive here; they take the same road as the
  // window manager's close button.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     Shell& shell = **static_cast<ShellRef*>(data);
                     if (shell.window != nullptr) {
                       gtk_window_close(shell.window);
                     }
                   }),
                   data);

  g_signal_connect(
      window, "configure-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
        Shell& shell = **static_cast<ShellRef*>(data);
        // The size of a maximized or fullscreen window is not recorded. A 1200 by 800 window that
        // is maximized keeps 1200 by 800 in the saved state, next to the maximized flag.
        if (!shell.geometry.maximized && !shell.geometry.fullscreen) {
          int width = 0;
          int height = 0;
          int x = 0;
          int y = 0;
          // GTK's own getters are used instead of the event's numbers because they match what
          // gtk_window_set_default_size and gtk_window_move take when the state is restored.
          gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
          gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
          shell.geometry.width = width;
          shell.geometry.height = height;
          shell.geometry.x = x;
          shell.geometry.y = y;
          schedule_geometry_save(shell);
        }
        return FALSE;
      }),
      data);
  g_signal_connect(
      window, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        Shell& shell = **static_cast<ShellRef*>(data);
        shell.geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        shell.geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        schedule_geometry_save(shell);
        return FALSE;
      }),
      data);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     Shell& shell = **static_cast<ShellRef*>(data);
                     // TRUE keeps the window open and FALSE lets GTK destroy it. The back end is
                     // asked on each pass, including the one that finish_page_save starts. In a
                     // plain close, the first pass starts the page save and returns TRUE; the
                     // second finds Done, writes the geometry and returns FALSE.
                     const backend::CloseHandling handling =
                         backend::handle_window_close_request(shell.state, shell.host, *shell.pool);
                     if (handling.prevent_close) {
                       return TRUE;
                     }
                     if (shell.page_save != PageSave::Done) {
                       save_page_then_close(shell);
                       return TRUE;
                     }
                     remember_geometry(shell);
                     return FALSE;
                   }),
                   data);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     Shell& shell = **static_cast<ShellRef*>(data);
                     // Queued events and late timers may still run after this; they test these
                     // pointers and do nothing once they are null.
                     shell.window = nullptr;
                     shell.view = nullptr;
                     // The list is emptied before its callbacks run, so one that touches
                     // pending_dialogs does not disturb the loop.
                     for (auto& answer_empty : std::exchange(shell.pending_dialogs, {})) {
                       answer_empty();
                     }
                   }),
                   data);
  // The data is freed when the window is finalised, which comes after the destroy handler above
  // has used it.
  g_object_set_data_full(G_OBJECT(window), "lumetra-shell", data,
                         [](gpointer pointer) { delete static_cast<ShellRef*>(pointer); });

  // Loading starts only after the handlers are connected, so the first navigation already passes
  // through on_decide_policy.
  webkit_web_view_load_uri(view, kPageStartUri);
  gtk_widget_show_all(window);
  gtk_window_present(shell->window);
}

void set_up_web_context(const ShellRef& shell, const std::string& media_origin,
                        const std::string& shell_info_script) {
  // Before the web process starts: without a GPU the page is painted by the CPU, not through
  // Mesa's software GL.
  const bool gpu = has_gpu_render_node("/dev/dri");
  choose_page_painter(gpu);
  const std::string data_dir = (backend::app_data_directory() / "webview").string();
  const std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / backend::kAppIdentifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The context keeps its own reference to the data manager, so the local one is released.
  shell->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_page_scheme(shell->context, media_origin);
  connect_downloads(shell);

  shell->content = webkit_user_content_manager_new();
  // The handlers and the script below are in place before any view uses this content manager, so
  // the page can call the back end from its first script.
  connect_page_bridge(shell);
  // Injected at document start, so window.__LUMETRA_SHELL__ is there before the page's own scripts
  // run; frames inside the page do not get it.
  WebKitUserScript* info =
      webkit_user_script_new(shell_info_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(shell->content, info);
  webkit_user_script_unref(info);

  shell->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(shell->settings, shell->options.automation);
  webkit_settings_set_enable_write_console_messages_to_stdout(shell->settings,
                                                              shell->options.automation);
  webkit_settings_set_media_playback_requires_user_gesture(shell->settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(shell->settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(shell->settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(shell->settings, FALSE);
  // Follows the same GPU test as the page painter, so canvases do not go through software GL
  // either.
  webkit_settings_set_enable_2d_canvas_acceleration(shell->settings, gpu ? TRUE : FALSE);

  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(shell->context, TRUE);
    g_signal_connect(
        shell->context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "Lumetra");
          webkit_application_info_set_version(info, 1, 4, 1);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                const ShellRef& shell = *static_cast<ShellRef*>(data);
                // A session that asks for another view gets the existing one, as the Shell has
                // room for a single window.
                if (shell->view != nullptr) {
                  return shell->view;
                }
                WebKitWebView* view = create_web_view(*shell, true);
                build_window(shell, view);
                // Balances the hold taken in show_main_window. It must come after build_window:
                // the new window then keeps the application running, whereas releasing first could
                // let it quit.
                g_application_release(G_APPLICATION(shell->app));
                return view;
              }),
              data);
        }),
        new ShellRef(shell));
  }
}

// Builds a script that defines a frozen, read-only object, so page code can read these values but
// not replace them. `media_base` is empty when the media server did not start.
std::string shell_info_script(const std::string& media_base, bool automation) {
  core::Json info = core::Json::object();
  info["mediaBase"] = media_base;
  info["automation"] = automation;
  return "Object.defineProperty(window,'__LUMETRA_SHELL__',{value:Object.freeze(" +
         core::to_json_text(info) + "),writable:false,configurable:false});";
}

// The first launch builds the window; a later one (or an "open" of files) brings it forward.
void show_main_window(const ShellRef& shell) {
  if (shell->window != nullptr) {
    // A second launch: bring the running window forward.
    gtk_widget_show(GTK_WIDGET(shell->window));
    gtk_window_deiconify(shell->window);
    gtk_window_present(shell->window);
    return;
  }
  if (shell->context != nullptr) {
    return;  // automation: the window comes with the session's web view
  }
  shell->desktop = std::make_unique<DesktopBus>();
  std::string media_base;
  std::string media_origin = "http://127.0.0.1";
  if (auto media = backend::LocalMediaServer::start()) {
    shell->media = std::move(*media);
    media_base = shell->media->base_url();
    media_origin += ":" + std::to_string(shell->media->port());
  } else {
    std::fprintf(stderr, "%s\n", media.error().c_str());
  }
  set_up_web_context(shell, media_origin, shell_info_script(media_base, shell->options.automation));
  if (!shell->options.automation) {
    build_window(shell, create_web_view(*shell, false));
  } else {
    g_application_hold(G_APPLICATION(shell->app));  // until the session's window exists
  }
}

// Files and folders opened with the program go to the page as a drop on the window; before the
// page has started they wait for its "page_ready".
void open_paths(const ShellRef& shell, GFile** files, gint count) {
  std::vector<std::string> paths;
  for (gint i = 0; i < count; ++i) {
    // g_file_get_path gives null for a file with no local path, such as a remote address, and that
    // entry is skipped.
    if (gchar* path = g_file_get_path(files[i])) {
      paths.push_back(backend::normalize_display_path(path));
      g_free(path);
    }
  }
  if (paths.empty()) {
    return;
  }
  // Paths are appended, so several openings before the page is ready are delivered together in the
  // order they came.
  if (!shell->page_ready) {
    shell->opened_paths.insert(shell->opened_paths.end(), paths.begin(), paths.end());
    return;
  }
  post_event(shell, "lumetra://drag-drop", core::Json{{"paths", core::Json(std::move(paths))}},
             "window");
}

// A terminating signal (the desktop session ending, `kill`, Ctrl-C in a terminal) closes the
// window the way its close button does: running work is cancelled and waited for, so temporary
// outputs are removed and the job session ends; then the program exits. Without a window there
// is nothing to wait for. Delivered on the event thread, not in a signal handler.
gboolean on_terminating_signal(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window != nullptr) {
    gtk_window_close(shell.window);
  } else {
    g_application_quit(G_APPLICATION(shell.app));
  }
  // The source stays installed, so a second signal during the page's save is handled here too and
  // does not end the process.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_desktop_shell(const ShellOptions& options) {
  // Unlike gtk_init, the checking form returns when there is no display, which leaves the message
  // and the exit status to this function.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "error while running Lumetra desktop application: cannot open the display\n");
    return 1;
  }
  auto shell = std::make_shared<Shell>();
  shell->options = options;

  auto registry = backend::build_command_registry();
  if (!registry) {
    std::fprintf(stderr, "error while running Lumetra desktop application: %s\n",
                 registry.error().c_str());
    return 1;
  }
  shell->registry = std::move(*registry);

  auto state = backend::create_app_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  shell->state = std::move(*state);
  shell->host = make_host(shell);
  // The pool's decoding, measuring and encoding do not preempt the page's thread.
  shell->pool = std::make_unique<backend::WorkerPool>(backend::kDefaultWorkerThreads,
                                                      backend::ThreadPriority::Background);
  // The dispatcher is built from the registry, state, host and pool, so all four are set up before
  // it.
  shell->dispatcher = std::make_unique<backend::Dispatcher>(shell->registry, shell->state,
                                                            shell->host, *shell->pool);

  // The window's class, which the desktop entry's StartupWMClass names.
  g_set_prgname("lumetra");
  gdk_set_program_class(LUMETRA_WINDOW_CLASS);
  // A normal second launch is passed on to the running instance, which gets "open" when there are
  // files and "activate" otherwise. Automation runs stay separate from any running instance and
  // take no files.
  const GApplicationFlags flags =
      options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_HANDLES_OPEN;
  shell->app = gtk_application_new(backend::kAppIdentifier, flags);
  auto* activate_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
        show_main_window(*static_cast<ShellRef*>(data));
      }),
      activate_ref, [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
  auto* open_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->app, "open",
      G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
        const ShellRef& shell = *static_cast<ShellRef*>(data);
        // GApplication sends "open" in place of "activate", so the window has to be set up here
        // before the paths are handed over.
        show_main_window(shell);
        open_paths(shell, files, count);
      }),
      open_ref, [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);

  // GApplication sees only the files to open; the program's own flags were read before.
  std::vector<std::string> arguments = {"lumetra"};
  if (!options.automation) {
    arguments.insert(arguments.end(), options.open_paths.begin(), options.open_paths.end());
  }
  // These pointers lead into the strings of `arguments`, which must not change until the run is
  // over. The closing null follows the argv convention and is not part of the count passed on.
  std::vector<char*> glib_argv;
  for (std::string& argument : arguments) {
    glib_argv.push_back(argument.data());
  }
  glib_argv.push_back(nullptr);
  std::vector<guint> signal_sources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(signal, on_terminating_signal, shell.get()));
  }
  const int status = g_application_run(G_APPLICATION(shell->app),
                                       static_cast<int>(arguments.size()), glib_argv.data());
  // From here on a signal ends the program at once again (GLib restores the default action).
  for (const guint source : signal_sources) {
    // The sources hold a plain Shell pointer, so they are removed while the Shell still exists.
    g_source_remove(source);
  }

  // The window is gone; workers still running finish before the state goes.
  shell->event_loop_done = true;
  // The dispatcher refers to the pool and so goes before it. The media server goes after the pool,
  // because a command finishing on a worker may still add paths to it.
  shell->dispatcher.reset();
  shell->pool.reset();
  shell->media.reset();
  // Once the application is finalised, its two closures delete the ShellRefs they own.
  g_object_unref(shell->app);
  return status;
}

}  // namespace lumetra::shell

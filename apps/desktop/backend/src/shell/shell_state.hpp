// The desktop window's state, shared by the files of the shell: the window, the web view and
// the back end they serve.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/app_state.hpp"
#include "backend/command_registry.hpp"
#include "backend/host.hpp"
#include "backend/local_media_server.hpp"
#include "backend/worker_pool.hpp"
#include "desktop_integration.hpp"
#include "shell.hpp"
#include "window_state.hpp"

namespace lumetra::shell {

// The page's last save before the window closes.
enum class PageSave { NotAsked, Waiting, Done };

// Everything the window needs. Created on the event thread; the fields below `state` are only
// touched there. Worker threads reach it through the host functions, which post to the event
// thread and hold a shared reference, so a late message after the window closed is dropped.
struct Shell {
  ShellOptions options;
  GtkApplication* app = nullptr;
  std::shared_ptr<backend::AppState> state;
  backend::CommandRegistry registry;
  backend::HostPort host;
  std::unique_ptr<backend::WorkerPool> pool;
  std::unique_ptr<backend::Dispatcher> dispatcher;
  std::unique_ptr<DesktopBus> desktop;
  // Plays local audio to the page; absent when it could not start (the mixer then has no sound).
  std::unique_ptr<backend::LocalMediaServer> media;
  // Set once the event loop has ended: nothing posted to it will run any more.
  std::atomic<bool> event_loop_done{false};

  // Event thread only.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowGeometry geometry;
  guint save_geometry_source = 0;
  bool drag_inside = false;  // a drag with files is over the window; the page was told once
  PageSave page_save = PageSave::NotAsked;
  // Files opened with the program before the page had started: handed over once it says so.
  bool page_ready = false;
  std::vector<std::string> opened_paths;
  // Dialog answers still awaited by a worker; answered empty when the window goes away.
  std::vector<std::function<void()>> pending_dialogs;
};

using ShellRef = std::shared_ptr<Shell>;

}  // namespace lumetra::shell

// The desktop program's window on Linux: a GtkApplication with one window hosting a WebKitGTK
// web view that shows the page built into the program and reaches the back end's commands.
#pragma once

#include <string>
#include <vector>

namespace lumetra::shell {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (end-to-end tests): a non-unique instance whose web
  // view is created for the automation session.
  bool automation = false;
  // Files and folders named on the command line (absolute paths): handed to the running
  // window, which imports them, as if they had been dropped on it.
  std::vector<std::string> open_paths;
};

// Runs until the main window has closed; the process's exit status.
int run_desktop_shell(const ShellOptions& options);

}  // namespace lumetra::shell

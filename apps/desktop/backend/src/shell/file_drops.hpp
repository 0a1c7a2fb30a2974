// Native drag and drop: the page cannot see the paths of dropped files, so the window takes
// the URI list and hands the page the absolute paths ("lumetra://drag-over", "lumetra://drag-leave"
// and "lumetra://drag-drop" events).
#pragma once

#include <gtk/gtk.h>

#include "shell_state.hpp"

namespace lumetra::shell {

// Connects the drop handlers of `view`; `data` is a ShellRef that outlives the view.
void connect_drops(const ShellRef& shell, GtkWidget* view, ShellRef* data);

}  // namespace lumetra::shell

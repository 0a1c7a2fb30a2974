// Handing work to the GTK event thread from any thread.
#pragma once

#include <glib.h>

#include <functional>

namespace lumetra::shell {

// Queues `task` on the default main context. Tasks run on the event thread in the order they
// were queued, whichever thread queued them, so pushed events keep their order with the
// command answers that follow them.
inline void post_to_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace lumetra::shell

/*
 * Takes over file drags on the web view and tells the page about them through events carrying
 * local paths. Motion accepts the drag and announces it once, leave withdraws it, and drop only
 * requests the data, which arrives in a later signal that posts the paths. Drags without a URI
 * list are left to the view's other handlers.
 */
#include "file_drops.hpp"

#include "backend/paths.hpp"
#include "page_bridge.hpp"

namespace lumetra::shell {
namespace {

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_uris(GdkDragContext* drag) {
  for (GList* item = gdk_drag_context_list_targets(drag); item != nullptr; item = item->next) {
    // Atoms are interned, so equal names share one pointer and comparing pointers is enough.
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The handlers keep the raw data pointer and nothing here frees it, so it must stay valid as long
// as the view can emit these signals.
void connect_drops(const ShellRef& shell, GtkWidget* view, ShellRef* data) {
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, guint time,
                                  gpointer data) -> gboolean {
                     if (!offers_uris(drag)) {
                       return FALSE;
                     }
                     gdk_drag_status(drag, GDK_ACTION_COPY, time);
                     const ShellRef& shell = *static_cast<ShellRef*>(data);
                     // Motion fires repeatedly, so the flag limits the page to one event per
                     // entry. The paths are empty because the data is not requested until the
                     // drop.
                     if (!shell->drag_inside) {
                       shell->drag_inside = true;
                       post_event(shell, "lumetra://drag-over",
                                  core::Json{{"paths", core::Json::array()}}, "window");
                     }
                     return TRUE;
                   }),
                   data);
  // GTK also emits drag-leave just before drag-drop, so the page sees a leave event ahead of the
  // dropped paths.
  g_signal_connect(
      view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
        (*static_cast<ShellRef*>(data))->drag_inside = false;
        post_event(*static_cast<ShellRef*>(data), "lumetra://drag-leave", nullptr, "window");
      }),
      data);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                                  gpointer) -> gboolean {
                     if (!offers_uris(drag)) {
                       return FALSE;
                     }
                     gtk_drag_get_data(widget, drag, uri_list_atom(), time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint,
                                  GtkSelectionData* selection, guint, guint time, gpointer data) {
                     if (gtk_selection_data_get_target(selection) != uri_list_atom()) {
                       return;
                     }
                     core::Json paths = core::Json::array();
                     if (gchar** uris = gtk_selection_data_get_uris(selection)) {
                       for (gchar** uri = uris; *uri != nullptr; ++uri) {
                         if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                           paths.push_back(backend::normalize_display_path(path));
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                     }
                     // The drop counts as successful only if it held at least one local path.
                     // FALSE tells the source not to delete its data.
                     gtk_drag_finish(drag, !paths.empty(), FALSE, time);
                     // Keeps the web view's own handler from processing the same drop a second
                     // time.
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     post_event(*static_cast<ShellRef*>(data), "lumetra://drag-drop",
                                core::Json{{"paths", std::move(paths)}}, "window");
                   }),
                   data);
  (void)shell;
}

}  // namespace lumetra::shell

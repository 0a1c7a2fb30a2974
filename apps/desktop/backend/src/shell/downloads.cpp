/*
 * Saves downloads started by the page under a free name in the user's download folder and reports
 * the outcome to the page. Each download gets its own DownloadInfo, which the destination handler
 * fills and the failed and finished handlers read. The object is attached to the download itself,
 * so it lives exactly as long as the signals that use it.
 */
#include "downloads.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "page_bridge.hpp"

namespace lumetra::shell {
namespace {

std::filesystem::path downloads_folder() {
  // GLib returns null when no download directory is configured, and the home folder's "Downloads"
  // is used instead.
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    return folder;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// "report.csv" -> "report (1).csv", "report (2).csv", ... until the name is free.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& file_name) {
  const std::filesystem::path name(file_name);
  std::filesystem::path candidate = folder / name;
  std::error_code error;
  // The highest suffix tried is 9999. If that name is taken too, it is returned anyway, and the
  // overwrite ban set on the download protects the existing file. An error while checking counts
  // as not existing and ends the loop.
  for (int n = 1; std::filesystem::exists(candidate, error) && n < 10000; ++n) {
    candidate = folder /
                (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
  }
  return candidate;
}

struct DownloadInfo {
  ShellRef shell;
  std::string file_name;
  std::string path;
  // Set by the failed handler so that the finished handler knows to stay silent.
  bool failed = false;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* info = new DownloadInfo{*static_cast<ShellRef*>(data), {}, {}, false};
  g_object_set_data_full(G_OBJECT(download), "lumetra-download", info,
                         [](gpointer pointer) { delete static_cast<DownloadInfo*>(pointer); });
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
        auto* info = static_cast<DownloadInfo*>(data);
        // Keeping only the last component stops a suggested name from choosing a directory:
        // "../../report.csv" becomes "report.csv". A null or empty suggestion becomes "download".
        gchar* base = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested
                                                                                     : "download");
        info->file_name = base;
        g_free(base);
        // These are the results of g_path_get_basename that name a directory and not a file.
        if (info->file_name == "." || info->file_name == ".." || info->file_name == "/") {
          info->file_name = "download";
        }
        const std::filesystem::path folder = downloads_folder();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        info->path = free_download_path(folder, info->file_name).string();
        gchar* uri = g_filename_to_uri(info->path.c_str(), nullptr, nullptr);
        if (uri == nullptr) {
          // Cancelling makes WebKit emit "failed", so the page still hears about it. TRUE tells
          // WebKit that the destination was dealt with here.
          webkit_download_cancel(download);
          return TRUE;
        }
        webkit_download_set_destination(download, uri);
        g_free(uri);
        return TRUE;
      }),
      info);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* info = static_cast<DownloadInfo*>(data);
                     info->failed = true;
                     post_event(info->shell, "lumetra://download-failed",
                                core::Json{{"fileName", info->file_name},
                                           {"error", error != nullptr ? error->message : ""}},
                                "window");
                   }),
                   info);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                     auto* info = static_cast<DownloadInfo*>(data);
                     // WebKit emits "finished" after "failed" as well; without this test the page
                     // would get both events for one download.
                     if (!info->failed) {
                       post_event(info->shell, "lumetra://download-finished",
                                  core::Json{{"fileName", info->file_name}, {"path", info->path}},
                                  "window");
                     }
                   }),
                   info);
}

}  // namespace

void connect_downloads(const ShellRef& shell) {
  // The handler gets its own heap copy of the ShellRef, which the closure's notify function
  // deletes when the signal is disconnected.
  g_signal_connect_data(
      shell->context, "download-started", G_CALLBACK(on_download_started), new ShellRef(shell),
      [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
}

}  // namespace lumetra::shell

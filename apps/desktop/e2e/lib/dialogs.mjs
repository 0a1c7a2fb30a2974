// The platform's own dialogs (GTK under Xvfb), answered the way a user does: xdotool finds the
// window once it is mapped (`search --sync` waits for it: a condition, not a fixed time).
import { execFileSync } from "node:child_process";

/**
 * Answers the save dialog titled `title`: with `path`, types it over the suggested name;
 * without, keeps the suggested name in the folder the dialog opened in. Then presses Return.
 */
export function answerSaveDialog(title, path) {
  const id = execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", `^${title}$`]).toString().trim().split("\n")[0];
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  if (path !== undefined) {
    execFileSync("xdotool", ["key", "--window", id, "--clearmodifiers", "ctrl+a"]);
    execFileSync("xdotool", ["type", "--delay", "5", path]);
  }
  execFileSync("xdotool", ["key", "Return"]);
}

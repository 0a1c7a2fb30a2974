/*
 * Carries calls from the page's script to the command dispatcher or to the window, and answers and
 * events back to the page. A command is parsed, dispatched and answered later: the thread that
 * finishes it writes the answer as text and queues the reply with post_to_main. Events go through
 * the same queue, so an event a command has sent reaches the page before that command's answer.
 * Window services are answered at once on the event thread. Both handlers find the shared Shell
 * through a ShellRef that their signal connection owns.
 */
#include "page_bridge.hpp"

#include <optional>
#include <string>
#include <utility>

#include "backend/command_contract.hpp"
#include "main_loop.hpp"

namespace lumetra::shell {
namespace {

constexpr const char* kCommandHandler = "lumetra";
constexpr const char* kShellHandler = "lumetraShell";

// Holds one reference to the reply and one to the script context, so an answer can be given after
// the signal handler has returned. Commands share one through a shared_ptr; shell services keep it
// on the stack.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  // The last owner may be a worker (the dispatcher's copy of the answer callback); WebKit's
  // objects are released on the event thread only.
  ~PendingReply() {
    if (g_main_context_is_owner(g_main_context_default())) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
      return;
    }
    // The task takes the two pointers by value because this object is gone by the time the task
    // runs.
    post_to_main([reply = reply, js = js] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void ok(const core::Json& value) { ok_text(core::to_json_text(value)); }
  void ok_text(const std::string& json) {
    JSCValue* js_value = jsc_value_new_from_json(js, json.c_str());
    webkit_script_message_reply_return_value(reply, js_value);
    g_object_unref(js_value);
  }
  // The answer as a string holding its JSON text, for callers that sent text.
  void ok_as_text(const std::string& json) {
    JSCValue* js_value = jsc_value_new_string(js, json.c_str());
    webkit_script_message_reply_return_value(reply, js_value);
    g_object_unref(js_value);
  }
  void fail(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

// A call arrives as JSON text (the page's client) or as an object (tests driving the bridge by
// hand); text is the cheap way for large arguments such as a whole library.
std::optional<core::Json> message_json(JSCValue* value) {
  // A string is taken as it is, while any other value is serialised first; both give a new
  // allocation that g_free releases. A value with no JSON form, such as undefined, gives null.
  char* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text == nullptr) {
    return std::nullopt;
  }
  auto json = core::parse_json(text);
  g_free(text);
  // Valid JSON that is not an object, such as [1,2], is refused too, so callers can look up keys
  // without checking the type.
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  return std::move(*json);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const ShellRef shell = *static_cast<ShellRef*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::optional<core::Json> message = message_json(value);
  const auto command = message ? message->find("command") : core::Json::iterator();
  if (!message || command == message->end() || !command->is_string()) {
    pending->fail("invalid call: expected {command, args}");
    return TRUE;
  }
  const std::string name = command->get<std::string>();
  const bool answer_as_text = jsc_value_is_string(value);
  // Moved, not copied: the arguments of a save are a whole library.
  const auto args = message->find("args");
  // Missing arguments become {}. The answer callback holds the same shared pointer, because it
  // needs the arguments again to work out the media paths.
  auto arguments = std::make_shared<const core::Json>(args == message->end() ? core::Json::object()
                                                                             : std::move(*args));
  shell->dispatcher->dispatch(
      name, *arguments,
      [shell, pending, name, arguments, answer_as_text](backend::DispatchReply answer) {
        // Paths are allowed before the answer is queued, so the page cannot ask for a file it has
        // just learnt of too early. `media` is null when the media server did not start.
        if (answer.kind == backend::DispatchReply::Kind::Ok && shell->media) {
          for (const auto& path : backend::media_paths_in_answer(name, *arguments, answer.value)) {
            shell->media->allow(path);
          }
          if (name == "get_saved_library_session") {
            for (const auto& path : shell->state->restored_playable.get()) {
              shell->media->allow(path);
            }
          }
        }
        // Asynchronous commands answer on a worker; the reply object may only be used on the
        // event thread, after the events and channel messages the command sent before it. The
        // answer is written as text here, so a large one (a library of thousands of tracks)
        // costs the worker, not the event thread.
        const bool ok = answer.kind == backend::DispatchReply::Kind::Ok;
        std::string text = ok ? core::to_json_text(answer.value) : std::move(answer.error);
        post_to_main([pending, ok, answer_as_text, text = std::move(text)] {
          if (ok && answer_as_text) {
            pending->ok_as_text(text);
          } else if (ok) {
            pending->ok_text(text);
          } else {
            pending->fail(text);
          }
        });
      });
  return TRUE;
}

gboolean on_shell_service(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = **static_cast<ShellRef*>(data);
  PendingReply pending(reply, jsc_value_get_context(value));
  const std::optional<core::Json> message = message_json(value);
  // Anything malformed gives an empty `op` and ends in the unknown-service branch. A matched `op`
  // therefore means `message` holds a value, which the notify branch relies on.
  const std::string op =
      message && message->contains("op") && (*message)["op"].is_string() ? (*message)["op"] : "";
  if (op == "close_window") {
    if (shell.window != nullptr) {
      gtk_window_close(shell.window);
    }
    pending.ok(nullptr);
  } else if (op == "page_ready") {
    shell.page_ready = true;
    if (!shell.opened_paths.empty()) {
      core::Json paths(std::move(shell.opened_paths));
      // A moved-from vector has no promised content; clearing it makes sure that a second
      // page_ready does not send the same paths again.
      shell.opened_paths.clear();
      post_event(*static_cast<ShellRef*>(data), "lumetra://drag-drop",
                 core::Json{{"paths", std::move(paths)}}, "window");
    }
    pending.ok(nullptr);
  } else if (op == "notification_permission" || op == "request_notification_permission") {
    pending.ok(shell.desktop->notification_permission());
  } else if (op == "notify") {
    const auto text = [&](const char* key) {
      const auto found = message->find(key);
      return found != message->end() && found->is_string() ? found->get<std::string>() : "";
    };
    const auto shown = shell.desktop->notify(text("title"), text("body"));
    shown ? pending.ok(nullptr) : pending.fail(shown.error());
  } else {
    pending.fail("unknown shell service `" + op + "`");
  }
  return TRUE;
}

}  // namespace

void push_to_page(Shell& shell, const core::Json& message) {
  if (shell.view == nullptr) {
    return;
  }
  // The guard makes the script do nothing until the page has set its receiver. The JSON text
  // stands in the script as an expression, for example window.__lumetraReceive({"kind":"event"}).
  const std::string script =
      "window.__lumetraReceive&&window.__lumetraReceive(" + core::to_json_text(message) + ")";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void post_event(const ShellRef& shell, std::string_view event, const core::Json& payload,
                const char* scope) {
  core::Json message = core::Json::object();
  message["kind"] = "event";
  message["event"] = event;
  message["payload"] = payload;
  message["scope"] = scope;
  // The task holds its own message and ShellRef, so both outlast the caller. Whether there is a
  // view is decided when the task runs, not when it is queued.
  post_to_main([shell, message = std::move(message)] { push_to_page(*shell, message); });
}

void connect_page_bridge(const ShellRef& shell) {
  webkit_user_content_manager_register_script_message_handler_with_reply(shell->content,
                                                                         kCommandHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell->content,
                                                                         kShellHandler, nullptr);
  // Each connection owns a ShellRef of its own, deleted by the closure's notify function when the
  // handler is disconnected or the content manager goes.
  auto* data_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->content,
      (std::string("script-message-with-reply-received::") + kCommandHandler).c_str(),
      G_CALLBACK(on_command), data_ref,
      [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
  auto* service_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->content, (std::string("script-message-with-reply-received::") + kShellHandler).c_str(),
      G_CALLBACK(on_shell_service), service_ref,
      [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
}

}  // namespace lumetra::shell

// The command surface the page (and the command-line host) calls: a table from command
// name to handler. Arguments arrive as one JSON object; each command decodes them into
// typed values first, and only a call whose every argument decoded is ever run. Every
// failure reaches the caller as one text.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audio-core/json.hpp"
#include "backend/app_state.hpp"
#include "backend/host.hpp"
#include "backend/worker_pool.hpp"

namespace lumetra::backend {

// What a command answers: its JSON result ("nothing" is null) or its error text.
using CommandResult = std::expected<core::Json, std::string>;

struct CallContext {
  std::shared_ptr<AppState> state;
  const HostPort& host;
  WorkerPool& pool;
};

// A call whose arguments have been decoded, ready to run.
using PreparedCall = std::function<CommandResult(CallContext&)>;

// Decodes the arguments of one call, keeping the first error. The messages name the command
// and the argument and carry the reading message of the value, for example
// "invalid argument `mode` for command `generate_processing_plan`: unknown variant `x`, ...".
class ArgReader {
 public:
  ArgReader(std::string_view command, const core::Json& args, const HostPort& host);

  // The key must be present and not null.
  template <class T>
  ArgReader& required(std::string_view key, T& out) {
    if (const core::Json* value = lookup(key, true)) {
      using core::read_json;  // records of other namespaces are found by their own namespace
      note(key, read_json(*value, out));
    }
    return *this;
  }
  // The key may be missing or null.
  template <class T>
  ArgReader& optional(std::string_view key, std::optional<T>& out) {
    if (const core::Json* value = lookup(key, false)) {
      using core::read_json;
      note(key, read_json(*value, out));
    }
    return *this;
  }
  // A progress channel argument, opened by the host.
  ArgReader& channel(std::string_view key, ProgressChannel& out);
  // A progress channel argument that may be missing or null.
  ArgReader& optional_channel(std::string_view key, std::optional<ProgressChannel>& out);

  const std::optional<std::string>& error() const { return error_; }

 private:
  const core::Json* lookup(std::string_view key, bool required);
  void note(std::string_view key, std::optional<core::JsonError> error);
  // Opens the channel `value` names through the host; false (the error kept) when it cannot.
  bool open_channel(std::string_view key, const core::Json& value, ProgressChannel& out);

  std::string command_;
  const core::Json& args_;
  const HostPort& host_;
  std::optional<std::string> error_;
};

enum class CommandMode {
  Sync,   // runs to completion on the calling (event) thread; short work only
  Async,  // runs on the worker pool and answers when it ends
};

// Decodes the arguments through the reader and returns the call to run.
using CommandDecoder = std::function<PreparedCall(ArgReader& args)>;

// The failure text of a command whose decoding or running threw, from the exception's text;
// without one the exception's text itself is the failure.
using FailureText = std::function<std::string(std::string_view what)>;

class CommandRegistry {
 public:
  struct Entry {
    CommandMode mode;
    CommandDecoder decode;
    FailureText describe_failure;
  };

  // A name registered twice keeps its first handler and makes validate() fail.
  void add(std::string name, CommandMode mode, CommandDecoder decode);
  // Gives the registered command `name` its own failure text for an escaped exception.
  void describe_failures(std::string_view name, FailureText describe_failure);
  // Fails naming every command registered more than once.
  std::expected<void, std::string> validate() const;
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> duplicates_;
};

struct DispatchReply {
  enum class Kind {
    Ok,        // `value` holds the result
    Failed,    // the command ran and failed: `error`
    Rejected,  // unknown command or undecodable arguments; nothing ran: `error`
  };
  Kind kind;
  core::Json value;
  std::string error;
};

// Routes calls to the registry: synchronous commands run inside dispatch(), asynchronous
// ones on the pool, and `reply` is called exactly once (on the pool thread for those). It is
// the one exception boundary of the commands: whatever a decoder or a handler throws becomes
// a Failed reply with the entry's failure text.
class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, std::shared_ptr<AppState> state, const HostPort& host,
             WorkerPool& pool);

  void dispatch(std::string_view name, const core::Json& args,
                std::function<void(DispatchReply)> reply);

 private:
  const CommandRegistry& registry_;
  std::shared_ptr<AppState> state_;
  const HostPort& host_;
  WorkerPool& pool_;
};

// The answer of commands that return nothing.
inline CommandResult nothing() {
  return core::Json(nullptr);
}

// A record written as JSON, or the writer's error text.
inline CommandResult answer(std::expected<core::Json, core::JsonError> json) {
  if (!json) {
    return std::unexpected(std::move(json.error().message));
  }
  return std::move(*json);
}

// Nothing, or the operation's error as text (a text already, or an error's message()).
template <class Error>
CommandResult answer(const std::expected<void, Error>& outcome) {
  if (outcome) {
    return nothing();
  }
  if constexpr (std::is_convertible_v<Error, std::string>) {
    return std::unexpected(std::string(outcome.error()));
  } else {
    return std::unexpected(outcome.error().message());
  }
}

}  // namespace lumetra::backend

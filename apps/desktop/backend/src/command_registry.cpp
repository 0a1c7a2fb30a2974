/*
 * Turns a command name and its JSON arguments into a single reply. The registry maps each name to
 * an entry with a mode, a decoder and an optional failure text. To dispatch, the decoder reads its
 * arguments through an ArgReader and returns a callable, which then runs at once or on the worker
 * pool. The reader keeps the first error it meets, so decoders can chain reads without checking,
 * and the dispatcher looks at that error before it runs the callable. Unknown names and bad
 * arguments are answered as Rejected; exceptions and errors returned by the command are answered
 * as Failed.
 */
#include "backend/command_registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace lumetra::backend {
namespace {

// The one place where an exception a command lets escape (while decoding its arguments or
// while running) is caught: it becomes the command's failure text.
template <class F>
auto guarded(const CommandRegistry::Entry& entry, F&& run)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  // Only text from exceptions goes through the entry's describe_failure; an error that a command
  // returns itself reaches the reply unchanged.
  const auto failure = [&entry](std::string_view what) {
    return entry.describe_failure ? entry.describe_failure(what) : std::string(what);
  };
  try {
    return std::forward<F>(run)();
  } catch (const std::exception& error) {
    return std::unexpected(failure(error.what()));
  } catch (...) {
    return std::unexpected(failure("command task failed unexpectedly"));
  }
}

CommandResult run_guarded(const CommandRegistry::Entry& entry, const PreparedCall& call,
                          CallContext& context) {
  // The result is nested: the outer error means that the call threw, while the inner value is the
  // command's own answer, which may itself be an error.
  auto result = guarded(entry, [&] { return call(context); });
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return std::move(*result);
}

DispatchReply to_reply(CommandResult result) {
  if (result) {
    return {DispatchReply::Kind::Ok, std::move(*result), {}};
  }
  return {DispatchReply::Kind::Failed, nullptr, std::move(result.error())};
}

}  // namespace

ArgReader::ArgReader(std::string_view command, const core::Json& args, const HostPort& host)
    : command_(command), args_(args), host_(host) {
  // With this error set, lookup() returns null for every key, so no read goes on to search a value
  // that is not an object.
  if (!args_.is_object()) {
    error_ = fmt::format("invalid arguments for command `{}`: expected a JSON object, found {}",
                         command_, core::describe_json_value(args_));
  }
}

// A key holding JSON null counts as absent: an error for a required argument, and simply no value
// for an optional one.
const core::Json* ArgReader::lookup(std::string_view key, bool required) {
  if (error_) {
    return nullptr;
  }
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) {
    if (required) {
      error_ = fmt::format("missing argument `{}` for command `{}`", key, command_);
    }
    return nullptr;
  }
  return &*it;
}

void ArgReader::note(std::string_view key, std::optional<core::JsonError> error) {
  if (error && !error_) {
    error_ =
        fmt::format("invalid argument `{}` for command `{}`: {}", key, command_, error->message);
  }
}

ArgReader& ArgReader::channel(std::string_view key, ProgressChannel& out) {
  const core::Json* value = lookup(key, true);
  if (value == nullptr) {
    return *this;
  }
  open_channel(key, *value, out);
  return *this;
}

// The value is opened into a local channel first, so out keeps its old content when the key is
// absent or opening fails.
ArgReader& ArgReader::optional_channel(std::string_view key, std::optional<ProgressChannel>& out) {
  if (const core::Json* value = lookup(key, false)) {
    ProgressChannel channel;
    if (open_channel(key, *value, channel)) {
      out = std::move(channel);
    }
  }
  return *this;
}

// Both callers come here only after lookup() returned a value, which means no error is held yet,
// so writing error_ directly cannot hide an earlier one.
bool ArgReader::open_channel(std::string_view key, const core::Json& value, ProgressChannel& out) {
  if (!host_.open_channel) {
    error_ =
        fmt::format("invalid argument `{}` for command `{}`: this host has no progress channels",
                    key, command_);
    return false;
  }
  auto channel = host_.open_channel(value);
  if (!channel) {
    note(key, core::JsonError{channel.error()});
    return false;
  }
  out = std::move(*channel);
  return true;
}

void CommandRegistry::add(std::string name, CommandMode mode, CommandDecoder decode) {
  // The first registration stays; a second one of the name is a mistake that validate()
  // reports, so that the program refuses to start rather than run the wrong handler.
  const auto [it, added] = entries_.try_emplace(name, Entry{mode, std::move(decode), {}});
  // try_emplace received name as an lvalue and copied it for the key, so it is still whole here
  // and can be moved.
  if (!added) {
    duplicates_.push_back(std::move(name));
  }
}

// Call this after add() for the same name; an unknown name is ignored without a report.
void CommandRegistry::describe_failures(std::string_view name, FailureText describe_failure) {
  if (const auto it = entries_.find(name); it != entries_.end()) {
    it->second.describe_failure = std::move(describe_failure);
  }
}

std::expected<void, std::string> CommandRegistry::validate() const {
  if (!duplicates_.empty()) {
    return std::unexpected(
        fmt::format("command {} is registered more than once", fmt::join(duplicates_, ", ")));
  }
  return {};
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) {
    names.push_back(name);
  }
  return names;
}

Dispatcher::Dispatcher(const CommandRegistry& registry, std::shared_ptr<AppState> state,
                       const HostPort& host, WorkerPool& pool)
    : registry_(registry), state_(std::move(state)), host_(host), pool_(pool) {}

// Decoding happens on the calling thread in both modes. A Sync command also replies before this
// returns, while an Async one replies from a pool job, so its reply callback must be fit to run
// there.
void Dispatcher::dispatch(std::string_view name, const core::Json& args,
                          std::function<void(DispatchReply)> reply) {
  const CommandRegistry::Entry* entry = registry_.find(name);
  if (entry == nullptr) {
    reply({DispatchReply::Kind::Rejected, nullptr, fmt::format("command {} not found", name)});
    return;
  }
  ArgReader reader(name, args, host_);
  auto call = guarded(*entry, [&] { return entry->decode(reader); });
  if (!call) {
    reply({DispatchReply::Kind::Failed, nullptr, std::move(call.error())});
    return;
  }
  // A decoder returns a callable even when a read failed, and that callable may hold values that
  // were never filled in. It must not run before this check.
  if (reader.error()) {
    reply({DispatchReply::Kind::Rejected, nullptr, *reader.error()});
    return;
  }
  if (entry->mode == CommandMode::Sync) {
    CallContext context{state_, host_, pool_};
    reply(to_reply(run_guarded(*entry, *call, context)));
    return;
  }
  // The job outlives this dispatcher's call; it holds the state and refers to the host, the
  // pool and the registry's entry, which outlive every job.
  pool_.submit([state = state_, &host = host_, &pool = pool_, &entry = *entry,
                call = std::move(*call), reply = std::move(reply)] {
    CallContext context{state, host, pool};
    reply(to_reply(run_guarded(entry, call, context)));
  });
}

}  // namespace lumetra::backend

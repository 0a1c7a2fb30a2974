#include "backend/command_registry.hpp"

#include <fmt/format.h>

#include <exception>

namespace lumetra::backend {
namespace {

// Runs a decoded call, turning an escaped exception into its text (the one place a
// handler's abnormal failure is caught).
CommandResult run_guarded(const PreparedCall& call, CallContext& context) {
  try {
    return call(context);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("command task failed unexpectedly"));
  }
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
  if (!args_.is_object()) {
    error_ = fmt::format("invalid arguments for command `{}`: expected a JSON object, found {}",
                         command_, core::describe_json_value(args_));
  }
}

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
  if (!host_.open_channel) {
    error_ =
        fmt::format("invalid argument `{}` for command `{}`: this host has no progress channels",
                    key, command_);
    return *this;
  }
  auto channel = host_.open_channel(*value);
  if (!channel) {
    note(key, core::JsonError{channel.error()});
    return *this;
  }
  out = std::move(*channel);
  return *this;
}

void CommandRegistry::add(std::string name, CommandMode mode, CommandDecoder decode) {
  entries_.insert_or_assign(std::move(name), Entry{mode, std::move(decode)});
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

void Dispatcher::dispatch(std::string_view name, const core::Json& args,
                          std::function<void(DispatchReply)> reply) {
  const CommandRegistry::Entry* entry = registry_.find(name);
  if (entry == nullptr) {
    reply({DispatchReply::Kind::Rejected, nullptr, fmt::format("command {} not found", name)});
    return;
  }
  ArgReader reader(name, args, host_);
  PreparedCall call = entry->decode(reader);
  if (reader.error()) {
    reply({DispatchReply::Kind::Rejected, nullptr, *reader.error()});
    return;
  }
  if (entry->mode == CommandMode::Sync) {
    CallContext context{state_, host_, pool_};
    reply(to_reply(run_guarded(call, context)));
    return;
  }
  // The job outlives this dispatcher's call; it holds the state and refers to the host and
  // the pool, which outlive every job.
  pool_.submit([state = state_, &host = host_, &pool = pool_, call = std::move(call),
                reply = std::move(reply)] {
    CallContext context{state, host, pool};
    reply(to_reply(run_guarded(call, context)));
  });
}

}  // namespace lumetra::backend

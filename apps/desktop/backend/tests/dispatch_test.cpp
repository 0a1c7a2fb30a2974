/*
 * Sends commands through a Dispatcher and checks how each ending is reported: Rejected when the
 * command is unknown or its arguments cannot be read, Failed when the command returns an error or
 * something throws, Ok otherwise. A handler works in two steps: the registered function reads the
 * arguments and returns a PreparedCall, which then does the work with a CallContext. The tests
 * place their faults in one step or the other to tell the endings apart. Harness turns the reply
 * callback into a blocking call, and its state persists between calls.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "backend/commands.hpp"
#include "backend/job_control.hpp"

namespace lumetra::backend {
namespace {

using namespace std::chrono_literals;

// One state serves all calls of a harness, so a session opened by one call is still open for the
// next. The pool is declared last and is therefore destroyed first, while state and host still
// exist.
struct Harness {
  std::shared_ptr<AppState> state = std::make_shared<AppState>(nullptr);
  HostPort host;
  WorkerPool pool;

  // Blocks until the reply callback has run, which keeps the local dispatcher and promise alive
  // for as long as the callback may refer to them. The args text must be valid JSON, since value()
  // throws otherwise. The callback may run only once, because a second set_value would throw.
  DispatchReply call(const CommandRegistry& registry, std::string_view name,
                     std::string_view args) {
    Dispatcher dispatcher(registry, state, host, pool);
    std::promise<DispatchReply> answer;
    auto future = answer.get_future();
    dispatcher.dispatch(name, core::parse_json(args).value(),
                        [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
    return future.get();
  }
};

TEST(Dispatch, RejectsBeforeAnyHandlerRuns) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    std::string message;
  };
  // A null for a required argument is reported just like a missing one, while a value of the wrong
  // type gets a message naming both the found and the expected type.
  const Case cases[] = {
      {"unknown command", "make_coffee", "{}", "command make_coffee not found"},
      {"missing argument", "start_job_session", "{}",
       "missing argument `jobId` for command `start_job_session`"},
      {"null for a required argument", "start_job_session", R"({"jobId":null})",
       "missing argument `jobId` for command `start_job_session`"},
      {"wrong type", "start_job_session", R"({"jobId":7})",
       "invalid argument `jobId` for command `start_job_session`: invalid type: integer `7`, "
       "expected a string"},
      {"arguments not an object", "end_job_session", "[1]",
       "invalid arguments for command `end_job_session`: expected a JSON object, found sequence"},
  };
  const CommandRegistry registry = build_command_registry().value();
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DispatchReply reply = h.call(registry, c.command, c.args);
    EXPECT_EQ(reply.kind, DispatchReply::Kind::Rejected);
    EXPECT_EQ(reply.error, c.message);
    // Most rows name start_job_session, whose body would set this flag; it staying false shows
    // that the rejected command did no work.
    EXPECT_FALSE(h.state->processing_active.get());
  }
}

TEST(Dispatch, RejectionCarriesTheRecordReadingMessage) {
  CommandRegistry registry;
  bool ran = false;
  // The outer function reads and the returned one runs. mode and allow are captured by value
  // because they are locals of the outer function and gone by the time the call runs; ran belongs
  // to the test and outlives both.
  registry.add("plan_mode", CommandMode::Sync, [&ran](ArgReader& args) -> PreparedCall {
    core::ProcessingMode mode{};
    std::optional<bool> allow;
    args.required("mode", mode).optional("allowFrameGain", allow);
    return [&ran, mode, allow](CallContext&) -> CommandResult {
      ran = true;
      return core::Json{{"mode", core::enum_name(mode)}, {"allow", core::optional_to_json(allow)}};
    };
  });
  Harness h;
  const DispatchReply bad = h.call(registry, "plan_mode", R"({"mode":"x"})");
  EXPECT_EQ(bad.kind, DispatchReply::Kind::Rejected);
  EXPECT_EQ(bad.error,
            "invalid argument `mode` for command `plan_mode`: unknown variant `x`, expected one of "
            "`PreserveDynamics`, `MatchTarget`");
  // The bad variant was found while reading, so the prepared call was never started.
  EXPECT_FALSE(ran);

  const DispatchReply good = h.call(registry, "plan_mode", R"({"mode":"MatchTarget"})");
  EXPECT_EQ(good.kind, DispatchReply::Kind::Ok);
  EXPECT_EQ(good.value.dump(), R"({"mode":"MatchTarget","allow":null})");
  // For an optional argument an explicit null means the same as leaving it out.
  EXPECT_EQ(
      h.call(registry, "plan_mode", R"({"mode":"MatchTarget","allowFrameGain":null})").value.dump(),
      R"({"mode":"MatchTarget","allow":null})");
  EXPECT_TRUE(ran);
}

TEST(Dispatch, CommandErrorsAndEscapedExceptionsBecomeText) {
  CommandRegistry registry = build_command_registry().value();
  // Throws from the prepared call. With no failure description registered for the command, the
  // exception's text becomes the error unchanged.
  registry.add("explode", CommandMode::Async, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult { throw std::runtime_error("decoder blew up"); };
  });
  Harness h;
  EXPECT_EQ(h.call(registry, "start_job_session", R"({"jobId":"j1"})").kind,
            DispatchReply::Kind::Ok);
  // Depends on the shared harness state: j1 is still open. Its arguments are fine, so this is the
  // command's own error and Failed, not Rejected.
  const DispatchReply second = h.call(registry, "start_job_session", R"({"jobId":"j2"})");
  EXPECT_EQ(second.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(second.error, "A processing job is already active in the backend");

  const DispatchReply exploded = h.call(registry, "explode", "{}");
  EXPECT_EQ(exploded.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(exploded.error, "decoder blew up");
}

TEST(Dispatch, AnExceptionWhileDecodingIsAFailureToo) {
  CommandRegistry registry;
  // Here the exception leaves the argument-reading step. It still counts as Failed, because
  // Rejected is for arguments that were read and found wrong.
  registry.add("explode_early", CommandMode::Sync,
               [](ArgReader&) -> PreparedCall { throw std::length_error("arguments too large"); });
  // The registered function receives the exception's text and returns the whole error, so
  // "arguments too large" arrives with its prefix.
  registry.describe_failures("explode_early", [](std::string_view what) {
    return "Task execution failed: " + std::string(what);
  });
  Harness h;
  const DispatchReply exploded = h.call(registry, "explode_early", "{}");
  EXPECT_EQ(exploded.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(exploded.error, "Task execution failed: arguments too large");
}

TEST(CommandRegistry, ANameRegisteredTwiceFailsValidationAndKeepsTheFirst) {
  EXPECT_TRUE(build_command_registry().has_value()) << build_command_registry().error();

  CommandRegistry registry = build_command_registry().value();
  ASSERT_TRUE(registry.validate());
  // Adding a taken name reports nothing at once; the clash is kept for validate(), which lists all
  // clashing names in the order they were added.
  registry.add("start_job_session", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult { return core::Json("the second handler"); };
  });
  // Returning an empty call does no harm, since this second handler is never kept.
  registry.add("cancel_processing", CommandMode::Sync,
               [](ArgReader&) -> PreparedCall { return nullptr; });
  const auto valid = registry.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error(),
            "command start_job_session, cancel_processing is registered more than once");

  Harness h;
  // The first handler answers null and the second would answer a string, so the value tells which
  // one is registered.
  EXPECT_EQ(h.call(registry, "start_job_session", R"({"jobId":"j1"})").value, nullptr);
}

TEST(Dispatch, AsyncCommandsRunTogetherOnTheSameState) {
  CommandRegistry registry;
  std::latch both_running(2);
  registry.add("meet", CommandMode::Async, [&both_running](ArgReader&) -> PreparedCall {
    return [&both_running](CallContext& c) -> CommandResult {
      both_running.arrive_and_wait();  // would deadlock if the calls ran one after another
      return core::Json(c.state.use_count() > 1);
    };
  });
  Harness h;
  // Dispatches directly, because Harness::call waits for its reply: the first command would then
  // wait at the latch for a second one that is never sent.
  Dispatcher dispatcher(registry, h.state, h.host, h.pool);
  std::promise<DispatchReply> first;
  std::promise<DispatchReply> second;
  dispatcher.dispatch("meet", core::Json::object(),
                      [&](DispatchReply r) { first.set_value(std::move(r)); });
  dispatcher.dispatch("meet", core::Json::object(),
                      [&](DispatchReply r) { second.set_value(std::move(r)); });
  // Taking the future after dispatching is fine, as the promise keeps a value that was set
  // earlier.
  auto f1 = first.get_future();
  auto f2 = second.get_future();
  // A bounded wait reports a missing reply as a test failure, where get() alone would block
  // without end.
  ASSERT_EQ(f1.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f1.get().kind, DispatchReply::Kind::Ok);
  EXPECT_EQ(f2.get().kind, DispatchReply::Kind::Ok);
}

}  // namespace
}  // namespace lumetra::backend

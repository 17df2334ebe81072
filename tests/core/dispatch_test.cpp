// The dispatcher's rules, on a table of test commands that echo what they read.
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <thread>

#include "core/dispatch.h"
#include "platform/headless_shell.h"
#include "platform/params.h"
#include "platform/runtime.h"

using namespace pelko;
using platform::CommandCall;
using platform::CommandReply;

namespace {

struct Counter {
  int value = 0;
};

// Reads one required and one optional text. A note that is missing and a note that is null both
// come back as null, so the reply shows that the two are treated alike.
void echo_text(CommandCall& call) {
  platform::Params p(call);
  auto text = p.required<std::string>("text");
  auto note = p.optional<std::string>("note");
  platform::reply_json(call, nlohmann::json{{"text", text}, {"note", note ? nlohmann::json(*note) : nullptr}});
}

void echo_record(CommandCall& call) {
  platform::Params p(call);
  // The value is taken as plain JSON of any shape, so whatever is refused here is refused by the
  // reader's general rules and not by a type.
  platform::reply_json(call, p.required<nlohmann::json>("record"));
}

void count_up(CommandCall& call) {
  platform::Params p(call);
  // The state is asked for before the argument, so a call without a registered counter fails
  // before anything is read or changed.
  auto counter = p.state<Counter>("state");
  // Both a missing and a null "by" count as 1: after a call with 2, a null one gives 3.
  auto by = p.optional<std::uint64_t>("by").value_or(1);
  counter->value += static_cast<int>(by);
  platform::reply_json(call, nlohmann::json(counter->value));
}

void no_args(CommandCall& call) { platform::reply_null(call); }

// The file name is read before the bytes. Text that is not valid JSON is therefore reported
// against `fileName`, even when the mistake lies in the bytes.
void take_bytes(CommandCall& call) {
  platform::Params p(call);
  auto name = p.required<std::string>("fileName");
  auto bytes = p.required<platform::Bytes>("bytes");
  // The last byte shows that the content arrived and not just its length. An empty value gives 0,
  // since back() may not be called on an empty vector.
  platform::reply_json(call, nlohmann::json{{"name", name}, {"size", bytes.size()}, {"last", bytes.empty() ? 0 : bytes.back()}});
}

void give_bytes(CommandCall& call) { platform::reply_bytes(call, {1, 2, 3}); }

// Each call waits until `parties` calls are inside their bodies at once.
std::atomic<int> g_inside{0};
// Replies true only if enough calls overlapped. The shared count goes up and is never taken back,
// so it serves one meeting per run of the program; a second one would find the count already
// reached.
asio::awaitable<void> rendezvous(CommandCall& call) {
  platform::Params p(call);
  auto parties = static_cast<int>(p.required<std::uint64_t>("parties"));
  // The waiting is done in a blocking job. If two calls ran one after the other, the first would
  // see a count of 1 until its deadline and reply false.
  bool met = co_await platform::run_blocking([parties] {
    ++g_inside;
    // The limit turns a missed meeting into a false reply instead of a test that hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_inside < parties && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_inside >= parties;
  });
  platform::reply_json(call, nlohmann::json(met));
}

asio::awaitable<void> failing_blocking(CommandCall& call) {
  // The exception starts inside the blocking job and comes out at the co_await, so the null reply
  // below is not reached.
  co_await platform::run_blocking([]() -> int { throw std::runtime_error("boom"); });
  platform::reply_null(call);
}

// Names chosen for the length rules: 25 and 28 bytes are fine; nothing of 26 or 27 exists.
const core::CommandSpec kTestTable[] = {
    core::sync_command("echo_text_command", echo_text),
    core::sync_command("echo_record_command", echo_record),
    core::sync_command("count_up_the_counter", count_up),
    core::sync_command("command_without_arguments", no_args),  // 25 bytes
    core::sync_command("import_test_bytes_argument_", take_bytes),  // 27 bytes on purpose: see below
    core::sync_command("give_raw_bytes_back", give_bytes),
    core::async_command("rendezvous_command", rendezvous, core::Runs::Blocking),
    core::async_command("failing_blocking_command", failing_blocking, core::Runs::Blocking),
};

// Each case gets a new shell, app and dispatcher, so state registered in one case is missing in
// the next. The case about missing state relies on that.
class Dispatch : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration; shell_ must stay ahead of app_, which is
  // made from it.
  Dispatch() : shell_(std::make_shared<platform::HeadlessShell>()), app_(shell_), dispatcher_(kTestTable) {}
  CommandReply call(std::string name, std::string json) { return core::invoke_command(dispatcher_, app_, name, json); }

  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  core::Dispatcher dispatcher_;
};

// The reply of "import_test_bytes_argument_": the JSON expected, or an error holding the text expected.
void expect_bytes_reply(const CommandReply& reply, const std::string& args, const char* expect_json,
                        const char* expect_error) {
  // The expected JSON decides the branch: when it is null, the call must fail and the error text
  // is used instead.
  if (expect_json) {
    // An ASSERT in this helper leaves only the helper, so the caller's loop still goes on to its
    // next row.
    ASSERT_EQ(reply.kind, CommandReply::Kind::Json) << args << ": " << reply.text;
    // Both sides are parsed, so spacing and the order of keys do not matter.
    EXPECT_EQ(nlohmann::json::parse(reply.text), nlohmann::json::parse(expect_json));
  } else {
    ASSERT_EQ(reply.kind, CommandReply::Kind::Error) << args;
    EXPECT_NE(reply.text.find(expect_error), std::string::npos) << args << " -> " << reply.text;
  }
}

}  // namespace

// Neither case nor spaces are forgiven, and a name one letter short is unknown too. The unknown
// name comes back in the error exactly as it was sent, even when empty or 200 letters long.
TEST_F(Dispatch, NamesMatchExactlyOrAreUnknown) {
  struct Case {
    std::string name;
    std::string unknown_text;  // empty: the command is known
  } cases[] = {
      {"echo_text_command", ""},
      {"Echo_text_command", "Command Echo_text_command not found"},
      {"echo_text_command ", "Command echo_text_command  not found"},
      {"echo_text_comman", "Command echo_text_comman not found"},
      {"", "Command  not found"},
      {std::string(200, 'x'), "Command " + std::string(200, 'x') + " not found"},
  };
  for (const auto& c : cases) {
    // The arguments suit the one known command in the table, so its reply is JSON; for the others
    // the name fails first.
    auto reply = call(c.name, R"({"text":"hi"})");
    if (c.unknown_text.empty()) {
      EXPECT_EQ(reply.kind, CommandReply::Kind::Json) << c.name;
    } else {
      EXPECT_EQ(reply.kind, CommandReply::Kind::Error) << c.name;
      EXPECT_EQ(reply.text, c.unknown_text);
    }
  }
}

TEST_F(Dispatch, ParametersAreReadByTheRules) {
  shell_->emit("unused", "null");
  // One counter serves all the counting rows, so their order matters: 2, then 3 for the null that
  // counts as 1.
  app_.manage(std::make_shared<Counter>());
  // Each row sets exactly one of the two expectations. The rows tell a key that is absent, which
  // includes empty text and a list in place of an object, from a value that is present but wrong
  // or cannot be parsed. A repeated key matters only inside a value that the command reads: under
  // "ignored" it does no harm, and the same key in two separate objects is no repeat.
  struct Case {
    const char* name;
    const char* args;
    const char* expect_json;   // nullptr when a failure is expected
    const char* expect_error;  // substring of the failure text
  } cases[] = {
      {"echo_text_command", R"({"text":"a","extra":[1,2]})", R"({"note":null,"text":"a"})", nullptr},
      {"echo_text_command", R"({"text":"a","note":null})", R"({"note":null,"text":"a"})", nullptr},
      {"echo_text_command", R"({"text":"a","note":"n"})", R"({"note":"n","text":"a"})", nullptr},
      {"echo_text_command", R"({})", nullptr, "missing required key text"},
      {"echo_text_command", R"()", nullptr, "missing required key text"},
      {"echo_text_command", R"([1])", nullptr, "missing required key text"},
      {"echo_text_command", R"({"text":null})", nullptr, "missing required key text"},
      {"echo_text_command", R"({"text":5})", nullptr, "invalid args `text` for command `echo_text_command`: expected a string"},
      {"echo_text_command", R"({"text":"a","note":7})", nullptr, "invalid args `note`"},
      {"echo_text_command", R"({"text":)", nullptr, "invalid args `text`"},
      {"count_up_the_counter", R"({"by":2})", "2", nullptr},
      {"count_up_the_counter", R"({"by":null})", "3", nullptr},
      {"count_up_the_counter", R"({"by":-5})", nullptr, "found negative"},
      {"count_up_the_counter", R"({"by":2.5})", nullptr, "found fractional"},
      {"count_up_the_counter", R"({"by":"2"})", nullptr, "expected an unsigned integer"},
      {"command_without_arguments", R"(not json at all)", "null", nullptr},
      // A record that names a key twice is refused whole, however deep the key lies.
      {"echo_record_command", R"({"record":{"a":1,"a":2}})", nullptr,
       "invalid args `record` for command `echo_record_command`: duplicate field `a`"},
      {"echo_record_command", R"({"record":[{"x":{"b":1,"c":0,"b":2}}]})", nullptr, "duplicate field `b`"},
      {"echo_record_command", R"({"record":{"a":{"b":1},"c":{"b":2}},"other":{"a":1}})", R"({"a":{"b":1},"c":{"b":2}})", nullptr},
      {"echo_text_command", R"({"text":"a","note":{"n":1,"n":2}})", nullptr, "invalid args `note`"},
      {"echo_text_command", R"({"text":"a","ignored":{"n":1,"n":2}})", R"({"note":null,"text":"a"})", nullptr},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    if (c.expect_json) {
      ASSERT_EQ(reply.kind, CommandReply::Kind::Json) << c.name << " " << c.args << ": " << reply.text;
      // Compared as parsed values, because the order of keys in the reply is not what is tested.
      EXPECT_EQ(nlohmann::json::parse(reply.text), nlohmann::json::parse(c.expect_json)) << c.args;
    } else {
      ASSERT_EQ(reply.kind, CommandReply::Kind::Error) << c.name << " " << c.args;
      EXPECT_NE(reply.text.find(c.expect_error), std::string::npos) << reply.text;
    }
  }
}

// No counter is registered in this case, and the arguments are valid, so the state is the only
// thing that can fail.
TEST_F(Dispatch, MissingStateFailsBeforeTheBodyRuns) {
  auto reply = call("count_up_the_counter", R"({"by":1})");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_EQ(reply.text, platform::missing_state_text("state", "count_up_the_counter"));
}

TEST_F(Dispatch, FirstStateRegistrationStays) {
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app_.manage(first));
  EXPECT_FALSE(app_.manage(std::make_shared<Counter>(Counter{2})));
  // Shared pointers compare by address, so this asks for the very object registered first and not
  // for an equal one.
  EXPECT_EQ(app_.try_state<Counter>(), first);
}

// A payload of raw bytes has no keys, so the first argument a command asks for fails with a text
// of its own.
TEST_F(Dispatch, BytesPayloadWhereAnArgumentIsNeededFails) {
  auto reply = core::invoke_command(dispatcher_, app_, "echo_text_command", platform::Bytes{1, 2});
  ASSERT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_EQ(reply.text, platform::bytes_payload_text("text", "echo_text_command"));
  // A command without arguments ignores any payload.
  EXPECT_EQ(core::invoke_command(dispatcher_, app_, "command_without_arguments", platform::Bytes{1}).text, "null");
}

// In the array form each element must be written as a whole number from 0 to 255, so 2.0 is
// refused although its value would fit. In the tagged form four characters of six bits make three
// bytes, as in the row with size 3. Five characters leave one over, which is too few bits for a
// byte. An object with a second key beside `$bytes` is not the tagged form and is refused like any
// other object.
TEST_F(Dispatch, ByteArgumentsDecodeInBothFormsAndRefuseAnythingElse) {
  struct Case {
    std::string args;
    const char* expect_json;
    const char* expect_error;
  } cases[] = {
      {R"({"fileName":"f.ttf","bytes":[0, 1 ,255]})", R"({"name":"f.ttf","size":3,"last":255})", nullptr},
      {R"({"bytes":[],"fileName":"e"})", R"({"name":"e","size":0,"last":0})", nullptr},
      {R"({"fileName":"f","bytes":[1,256]})", nullptr, "expected a byte 0..255"},
      {R"({"fileName":"f","bytes":[1,-1]})", nullptr, "expected a byte 0..255"},
      {R"({"fileName":"f","bytes":[1,2.0]})", nullptr, "expected a byte 0..255"},
      {R"({"fileName":"f","bytes":[1,01]})", nullptr, "invalid args `fileName`"},  // not JSON at all
      {R"({"fileName":"f","bytes":"AAE="})", nullptr, "expected an array of bytes"},
      {R"({"fileName":"f","bytes":[1,2})", nullptr, "invalid args `fileName`"},
      {R"({"fileName":"f","bytes":{"x":1}})", nullptr, "expected an array of bytes"},
      {R"({"fileName":"f","bytes":7})", nullptr, "expected an array of bytes"},
      // The bridge's compact form of a Uint8Array: tagged base64, padded or not.
      {R"({"fileName":"b.ttf","bytes":{"$bytes":"AAH/"}})", R"({"name":"b.ttf","size":3,"last":255})", nullptr},
      {R"({"bytes": { "$bytes" : "AAE=" } ,"fileName":"p"})", R"({"name":"p","size":2,"last":1})", nullptr},
      {R"({"bytes":{"$bytes":"AAE"},"fileName":"u"})", R"({"name":"u","size":2,"last":1})", nullptr},
      {R"({"bytes":{"$bytes":""},"fileName":"e"})", R"({"name":"e","size":0,"last":0})", nullptr},
      {R"({"fileName":"f","bytes":{"$bytes":"A*=="}})", nullptr, "`$bytes` is not valid base64"},
      {R"({"fileName":"f","bytes":{"$bytes":"AAAAA"}})", nullptr, "`$bytes` is not valid base64"},
      {R"({"fileName":"f","bytes":{"$bytes":5}})", nullptr, "expected base64 text in `$bytes`"},
      {R"({"fileName":"f","bytes":{"$bytes":"AA==","x":1}})", nullptr, "expected an array of bytes"},
  };
  for (const auto& c : cases) {
    auto reply = call("import_test_bytes_argument_", c.args);
    expect_bytes_reply(reply, c.args, c.expect_json, c.expect_error);
  }
}

// The page bridge's upload: byte values beside the JSON text, each referenced once by index.
TEST_F(Dispatch, ByteArgumentsBesideTheTextAreTakenByIndex) {
  // The value ends in 255, so the "last" field in the reply shows whether the right one was
  // picked.
  const platform::Bytes font{0, 1, 2, 255};
  // In the row with two values the first is a single 9, so index 1 cannot be mistaken for index 0.
  // With one value, index 1 is already past the end, and is refused just like a negative index or
  // one written as text. A reference where a text is needed gives the usual type error.
  struct Case {
    std::string args;
    std::vector<platform::Bytes> blobs;
    const char* expect_json;
    const char* expect_error;
  } cases[] = {
      {R"({"fileName":"f.ttf","bytes":{"$blob":0}})", {font}, R"({"name":"f.ttf","size":4,"last":255})", nullptr},
      {R"({"bytes": { "$blob" : 1 } ,"fileName":"s"})", {{9}, font}, R"({"name":"s","size":4,"last":255})", nullptr},
      {R"({"fileName":"e","bytes":{"$blob":0}})", {{}}, R"({"name":"e","size":0,"last":0})", nullptr},
      // The other forms still work beside blobs.
      {R"({"fileName":"n","bytes":[3,4]})", {font}, R"({"name":"n","size":2,"last":4})", nullptr},
      {R"({"fileName":"f","bytes":{"$blob":1}})", {font}, nullptr, "expected an array of bytes"},
      {R"({"fileName":"f","bytes":{"$blob":-1}})", {font}, nullptr, "expected an array of bytes"},
      {R"({"fileName":"f","bytes":{"$blob":"0"}})", {font}, nullptr, "expected an array of bytes"},
      {R"({"fileName":{"$blob":0},"bytes":{"$blob":0}})", {font}, nullptr, "expected a string"},
  };
  // The rows are not const, because each one's byte values are moved into its call; a row can be
  // used only once.
  for (auto& c : cases) {
    auto reply = core::invoke_command(dispatcher_, app_, "import_test_bytes_argument_",
                                      platform::BlobArguments{c.args, std::move(c.blobs)});
    expect_bytes_reply(reply, c.args, c.expect_json, c.expect_error);
  }
  // Without blobs beside it (a tool's or a test's JSON text) the reference is just an object.
  auto reply = call("import_test_bytes_argument_", R"({"fileName":"f","bytes":{"$blob":0}})");
  // The same reference that worked above now fails, since there is no list of values for the index
  // to point into.
  ASSERT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_NE(reply.text.find("expected an array of bytes"), std::string::npos) << reply.text;
}

// The kind must be Bytes: the three values may not come back as a JSON list.
TEST_F(Dispatch, BinaryRepliesStayBinary) {
  auto reply = call("give_raw_bytes_back", "{}");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Bytes);
  EXPECT_EQ(reply.bytes, (platform::Bytes{1, 2, 3}));
}

TEST_F(Dispatch, AsyncCommandsRunTogetherAndReportJoinFailures) {
  // Two calls of one command sent together are inside their bodies at the same time.
  std::vector<std::future<CommandReply>> replies;
  // Each call waits for its reply, so the two need threads of their own to overlap.
  for (int i = 0; i < 2; ++i) {
    replies.push_back(std::async(std::launch::async, [this] { return call("rendezvous_command", R"({"parties":2})"); }));
  }
  // Both replies must be true. Had the calls run in turn, the first would have given up after ten
  // seconds and replied false.
  for (auto& r : replies) EXPECT_EQ(r.get().text, "true");

  auto failed = call("failing_blocking_command", "{}");
  ASSERT_EQ(failed.kind, CommandReply::Kind::Error);
  // The exception's own text follows a fixed opening, so the caller still learns the cause.
  EXPECT_EQ(failed.text, "background task ended abnormally: boom");
}

// The call is put together by hand instead of through invoke_command(), so that the test can see
// whether the reply came before dispatch() returned.
TEST_F(Dispatch, SynchronousCommandsReplyBeforeDispatchReturns) {
  bool replied = false;
  // The callback refers to a local variable, which is still there when the reply arrives within
  // dispatch().
  CommandCall c{"command_without_arguments", std::string("{}"), app_,
                platform::ReplyHandle([&](CommandReply) { replied = true; })};
  EXPECT_TRUE(dispatcher_.dispatch(std::move(c)));
  EXPECT_TRUE(replied);
}

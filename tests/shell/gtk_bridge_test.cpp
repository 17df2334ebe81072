// The page bridge in real WebKit pages: command calls and their three kinds of reply, events
// from the back end, the grant rule for shell operations, and which pages get the bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/command_table.h"
#include "app/startup.h"
#include "discord/discord.h"
#include "temp_dir.h"
#include "gtk_shell_fixture.h"
#include "platform/params.h"

using namespace pelko;
using namespace pelko::testing;
using platform::CommandCall;
using platform::CommandReply;
using nlohmann::json;

namespace {

// The JSON text of a call, with or without byte values beside it.
std::string json_text(const CommandCall& call) {
  // The payload is a variant: BlobArguments when the page passed byte values, otherwise the plain
  // JSON string.
  if (auto* with_blobs = std::get_if<platform::BlobArguments>(&call.payload)) return with_blobs->json;
  return std::get<std::string>(call.payload);
}

// Test commands; anything else is unknown.
bool test_command(CommandCall&& call) {
  // Each known name sends its reply, or hands it to a thread that will, and returns true. An
  // unknown name returns false with no reply sent, and the page's call is then rejected with
  // unknown_command_text.
  if (call.name == "echo") {
    call.reply.send(CommandReply::json(json_text(call)));
  } else if (call.name == "bytes") {  // small replies travel inline, large ones are fetched
    platform::Bytes bytes(json::parse(std::get<std::string>(call.payload)).value("size", 0));
    // The values repeat after 256 bytes, since 7 is odd. The page works out the same formula for
    // itself, so a lost, doubled or shifted byte shows at its index.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    call.reply.send(CommandReply::binary(std::move(bytes)));
  } else if (call.name == "fail") {
    call.reply.send(CommandReply::error("it failed: ünïcode \"quoted\""));
  } else if (call.name == "later") {  // replies from another thread
    // The reply is moved into the thread because the call is gone by the time it is sent. The
    // handler itself returns at once, so a page can have other calls answered in the meantime.
    std::thread([reply = std::move(call.reply)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply.send(CommandReply::json("\"late\""));
    }).detach();
  } else if (call.name == "emit_from_thread") {
    // The lambda holds its own copy of the application handle, as the detached thread can outlive
    // the call. The event and the null reply may reach the page in either order.
    std::thread([app = call.app]() { app.emit("from-thread", R"({"n":2})"); }).detach();
    call.reply.send(CommandReply::json("null"));
  } else if (call.name == "sum_bytes") {
    platform::Params params(call);
    auto bytes = params.required<platform::Bytes>("bytes");
    // Needs more than a signed 32-bit value: the 25 MiB array the tests send adds up to
    // 3,342,336,000.
    std::uint64_t sum = 0;
    for (auto b : bytes) sum += b;
    platform::reply_json(call, json{{"count", bytes.size()}, {"sum", sum}});
  } else {
    return false;
  }
  return true;
}

platform::DesktopAppHandlers test_handlers() {
  platform::DesktopAppHandlers handlers;
  handlers.on_command = test_command;
  return handlers;
}

}  // namespace

using Bridge = GtkShellTest;

TEST_F(Bridge, InvokeResolvesRejectsAndReturnsBinary) {
  start(test_handlers());
  // The script's settle turns a rejection into an ordinary value, so one failing call does not end
  // the script and its error can be compared along with the other results.
  json out = page("main", R"(
    const { invoke } = window.__pelkoShell.commands;
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error, type: typeof error }));
    const bytes = await invoke('bytes', { size: 70000 });
    // Every byte, for each length modulo 3 (base64's padding) and a preview snapshot's size.
    const wrongAt = {};
    for (const size of [1, 2, 3, 4, 921654]) {
      const got = new Uint8Array(await invoke('bytes', { size }));
      let wrong = got.length === size ? null : 'length ' + got.length;
      for (let i = 0; wrong === null && i < size; i++) if (got[i] !== ((i * 7) & 255)) wrong = i;
      wrongAt[size] = wrong;
    }
    const large = new Uint8Array(await invoke('bytes', { size: 3000000 }));
    return {
      wrongAt,
      largeLength: large.length,
      largeTail: large[2999999],
      empty: (await invoke('bytes', { size: 0 })).byteLength,
      echo: await invoke('echo', { a: 1, text: 'ünï', list: [1, 2] }),
      noArgs: await invoke('echo'),
      unknown: await settle(invoke('no_such_command', {})),
      fail: await settle(invoke('fail')),
      bytesType: Object.prototype.toString.call(bytes),
      bytesLength: bytes.byteLength,
      bytesHead: Array.from(new Uint8Array(bytes).slice(0, 4)),
      bytesTail: new Uint8Array(bytes)[69999],
      late: await invoke('later'),
      together: await Promise.all([invoke('later'), invoke('echo', { x: 3 }), invoke('later')]),
    };
  )");
  EXPECT_EQ(out["echo"], json::parse(R"({"a":1,"text":"ünï","list":[1,2]})"));
  EXPECT_EQ(out["noArgs"], json::object());
  // Commands reject with a plain string and not an Error object, which is why the type is compared
  // too.
  EXPECT_EQ(out["unknown"], json({{"error", platform::unknown_command_text("no_such_command")}, {"type", "string"}}));
  EXPECT_EQ(out["fail"], json({{"error", "it failed: ünïcode \"quoted\""}, {"type", "string"}}));
  // Null means that no byte was wrong. Otherwise the entry holds the index of the first wrong
  // byte, or a text with the length that came.
  EXPECT_EQ(out["wrongAt"], json::parse(R"({"1":null,"2":null,"3":null,"4":null,"921654":null})"));
  EXPECT_EQ(out["bytesType"], "[object ArrayBuffer]");
  EXPECT_EQ(out["bytesLength"], 70000);
  EXPECT_EQ(out["bytesHead"], json({0, 7, 14, 21}));
  // The cast wraps as the command does: 69,999 × 7 = 489,993, which leaves 9 modulo 256.
  EXPECT_EQ(out["bytesTail"], static_cast<std::uint8_t>(69999 * 7));
  EXPECT_EQ(out["largeLength"], 3000000);
  EXPECT_EQ(out["largeTail"], static_cast<std::uint8_t>(2999999 * 7));
  EXPECT_EQ(out["empty"], 0);
  EXPECT_EQ(out["late"], "late");
  // The echo can be answered while the two slow calls still wait, yet each result must land in the
  // place of its own call.
  EXPECT_EQ(out["together"], json::parse(R"(["late",{"x":3},"late"])"));
}

TEST_F(Bridge, CarriesAFontSizedByteArray) {
  start(test_handlers());
  // A plain Array of numbers travels inside the call's JSON text, unlike the typed arrays of the
  // next test. The page adds up the values itself, so the comparison covers the contents and not
  // just the count.
  json out = page("main", R"(
    const size = 25 * 1024 * 1024;
    const bytes = new Array(size);
    let sum = 0;
    for (let i = 0; i < size; i++) { bytes[i] = (i * 31) & 255; sum += bytes[i]; }
    const reply = await window.__pelkoShell.commands.invoke('sum_bytes', { bytes });
    return { reply, sum };
  )", 120000);
  EXPECT_EQ(out["reply"]["count"], 25 * 1024 * 1024);
  EXPECT_EQ(out["reply"]["sum"], out["sum"]);
}

// Byte values go raw in a POST to the page scheme, beside the call's JSON text.
TEST_F(Bridge, UploadsUint8ArraysAndArrayBuffersRaw) {
  start(test_handlers());
  json out = page("main", R"(
    const size = 25 * 1024 * 1024 + 1;
    const bytes = new Uint8Array(size);
    let sum = 0;
    for (let i = 0; i < size; i++) { bytes[i] = (i * 31) & 255; sum += bytes[i]; }
    const { invoke } = window.__pelkoShell.commands;
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error, type: typeof error }));
    const reply = await invoke('sum_bytes', { bytes });
    const view = await invoke('sum_bytes', { bytes: bytes.subarray(1, 4) });
    const small = await invoke('sum_bytes', { bytes: new Uint8Array([255, 0, 7]).buffer });
    const empty = await invoke('sum_bytes', { bytes: new Uint8Array(0) });
    const both = await invoke('echo', { a: new Uint8Array([1]), text: 'ünï', b: new Uint8Array([2, 3]) });
    const unknown = await settle(invoke('no_such_command', { bytes }));
    return { reply, sum, view, viewSum: bytes[1] + bytes[2] + bytes[3], small, empty, both, unknown };
  )", 120000);
  EXPECT_EQ(out["reply"]["count"], 25 * 1024 * 1024 + 1);
  EXPECT_EQ(out["reply"]["sum"], out["sum"]);
  EXPECT_EQ(out["view"]["count"], 3);
  // Only the three bytes the view covers may be sent, not the whole buffer beneath it: 31 + 62 +
  // 93 = 186.
  EXPECT_EQ(out["view"]["sum"], out["viewSum"]);
  EXPECT_EQ(out["small"], json::parse(R"({"count":3,"sum":262})"));
  EXPECT_EQ(out["empty"], json::parse(R"({"count":0,"sum":0})"));
  // The echo returns the JSON text that went beside the bytes. Each byte value leaves a
  // placeholder there with its index, counted in the order of the arguments, and the other
  // arguments stay as they were.
  EXPECT_EQ(out["both"], json::parse(R"({"a":{"$blob":0},"text":"ünï","b":{"$blob":1}})"));
  EXPECT_EQ(out["unknown"], json({{"error", platform::unknown_command_text("no_such_command")}, {"type", "string"}}));
}

TEST_F(Bridge, EventsReachEveryListeningPage) {
  start(test_handlers());
  ASSERT_FALSE(shell_->create_window(test_window("updater")));
  // Both pages finish listening before anything is emitted. The third listener is removed at once,
  // so if it still ran, an entry marked unexpected would spoil the comparison below.
  for (const char* label : {"main", "updater"}) {
    page(label, R"(
      window.received = [];
      const { listen } = window.__pelkoShell.events;
      await listen('replay-saved', (e) => window.received.push(e));
      await listen('from-thread', (e) => window.received.push(e));
      const unlisten = await listen('replay-saved', (e) => window.received.push({ unexpected: e }));
      unlisten();
    )");
  }
  EXPECT_TRUE(shell_->app().emit("replay-saved", R"("/clips/Clip_30s_1.mp4")"));
  // An event that no page listens to still counts as emitted; the call after it returns false
  // because its payload is not valid JSON.
  EXPECT_TRUE(shell_->app().emit("not-listened", "{}"));
  EXPECT_FALSE(shell_->app().emit("replay-error", "{not json"));
  page("main", "await window.__pelkoShell.commands.invoke('emit_from_thread');");
  for (const char* label : {"main", "updater"}) {
    json received;
    // Events arrive while the main loop runs, so the test pumps it until both are there.
    ASSERT_TRUE(pump_until([&] {
      received = run_script(label, "return window.received;");
      return received.size() >= 2;
    })) << label;
    // Waits a little longer after the second event, so that a duplicate or a stray one has time to
    // arrive and fail the exact comparison.
    pump_for(100);
    received = run_script(label, "return window.received;");
    EXPECT_EQ(received, json::parse(R"([{"event":"replay-saved","payload":"/clips/Clip_30s_1.mp4"},
                                        {"event":"from-thread","payload":{"n":2}}])"))
        << label;
  }
}

TEST_F(Bridge, ShellOperationsOnlyForGrantedWindowLabels) {
  start(test_handlers());
  ASSERT_FALSE(shell_->create_window(test_window("debug")));
  json debug = page("debug", R"(
    const shell = window.__pelkoShell;
    const settle = (p) => p.then(() => 'ok', (error) => error);
    return {
      minimize: await settle(shell.window.current.minimize()),
      listen: await settle(shell.events.listen('replay-saved', () => {})),
      command: await settle(shell.commands.invoke('echo', {})),
      label: shell.window.current.label,
    };
  )");
  EXPECT_EQ(debug["minimize"], "Command window.minimize not allowed by ACL");
  EXPECT_EQ(debug["listen"], "Command event.listen not allowed by ACL");
  // Application commands are not held to the grants that stop the two shell operations above, so
  // the same page may still invoke them.
  EXPECT_EQ(debug["command"], "ok");
  EXPECT_EQ(debug["label"], "debug");

  // The window is shown from the test first, so that the page's hide has a visible state to
  // change.
  ASSERT_TRUE(shell_->show_window("main"));
  EXPECT_TRUE(shell_->is_window_visible("main"));
  EXPECT_EQ(page("main", "await window.__pelkoShell.window.current.hide(); return 'ok';"), "ok");
  EXPECT_FALSE(shell_->is_window_visible("main"));
  EXPECT_EQ(page("main", "await window.__pelkoShell.window.current.show(); return 'ok';"), "ok");
  EXPECT_TRUE(shell_->is_window_visible("main"));
}

TEST_F(Bridge, OnlyTheTopFrameOfOurPagesGetsIt) {
  start(test_handlers());
  json out = page("main", R"(
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>inner</p>';
    document.body.appendChild(frame);
    await new Promise((resolve) => frame.onload = resolve);
    let forged;
    try {
      await window.webkit.messageHandlers.pelko.postMessage('0'.repeat(64) + 'c4:echo{}');
      forged = 'accepted';
    } catch (e) { forged = e.message; }
    // The upload channel wants the same token, and the lengths of its parts.
    const upload = async (body, parts) => {
      const response = await fetch('pelko://localhost/.pelko/call',
                                   { method: 'POST', headers: parts ? { 'X-Pelko-Parts': parts } : {}, body });
      return response.status + ' ' + await response.text();
    };
    const text = '0'.repeat(64) + 'c4:echo{}';
    return {
      inner: typeof frame.contentWindow.__pelkoShell,
      forged,
      forgedUpload: await upload(text, String(text.length)),
      noParts: await upload(text, null),
      shortBody: await upload(text, text.length + ',10'),
      viaGet: (await fetch('pelko://localhost/.pelko/call')).status,
    };
  )");
  // The inner frame belongs to main's own page and still has no bridge object.
  EXPECT_EQ(out["inner"], "undefined");
  EXPECT_EQ(out["forged"], "the caller is not one of the application's pages");
  EXPECT_EQ(out["forgedUpload"], "403 the caller is not one of the application's pages");
  EXPECT_EQ(out["noParts"], "403 the caller is not one of the application's pages");
  // The body is the same 73 characters as in the forged upload, but the header declares 73 and 10
  // more. The answer is 400 and not 403, so the lengths are compared before the caller is checked.
  EXPECT_EQ(out["shortBody"], "400 the upload's length differs from its parts");
  EXPECT_EQ(out["viaGet"], 403);
}

TEST_F(Bridge, RealCommandHandsTheSplashOverToMain) {
  platform::DesktopAppHandlers handlers;
  handlers.on_command = [](CommandCall&& call) { return app::dispatch_command(std::move(call)); };
  start(handlers);
  ASSERT_FALSE(shell_->create_window(test_window("updater")));
  EXPECT_FALSE(shell_->is_window_visible("main"));
  // Called from main's page (which runs while hidden): the splash's own page goes with its window.
  json out = page("main", R"(
    const { invoke } = window.__pelkoShell.commands;
    let unknown;
    try { await invoke('Updater_finish_and_show_main'); } catch (e) { unknown = e; }
    return { unknown, result: await invoke('updater_finish_and_show_main') };
  )");
  // Command names are case-sensitive: the capital U makes this one unknown. The script catches the
  // rejection and then makes the real call.
  EXPECT_EQ(out["unknown"], platform::unknown_command_text("Updater_finish_and_show_main"));
  EXPECT_EQ(out["result"], nullptr);
  EXPECT_TRUE(shell_->is_window_visible("main"));
  EXPECT_FALSE(shell_->window_exists("updater"));
}

// The social bridge password is an application operation of the main window only. The shell
// starts as the program does (its state from the real start-up), with the Discord sign-in an
// earlier run checked and kept.
TEST_F(Bridge, AppOperationsAnswerTheMainWindowOnly) {
  TempDir config;
  // Set before the store's default file is asked for and before the shell starts, so that both
  // work in the temporary folder.
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const discord::TokenStore kept(discord::TokenStore::default_file());
  kept.save("kept-token");
  kept.save_verified_id("80351110224678912");
  auto handlers = test_handlers();
  // Added to the test commands: the real start-up supplies the state, and the real handler answers
  // application operations.
  handlers.setup = [](const platform::AppHandle& app) { app::setup(app, updater::LaunchMode::SkipUpdate); };
  handlers.on_app_operation = app::run_app_operation;
  start(std::move(handlers));
  ASSERT_FALSE(shell_->create_window(test_window("debug")));
  // One script serves both windows. A refusal becomes a string that starts with "error: ", while
  // success gives an object, so the two cannot be confused.
  const std::string ask = R"(
    return await window.__pelkoShell.social.discordBridgePassword().then((r) => r, (error) => 'error: ' + error);
  )";
  const json answer = page("main", ask);
  // Stops here when the answer is an error string, and prints it, since looking up a key in a
  // string would throw.
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["discordId"], "80351110224678912");
  EXPECT_EQ(answer["password"].get<std::string>().size(), 64u);
  EXPECT_EQ(page("debug", ask), "error: Command app.social_bridge_password not allowed by ACL");
  // Lets the states go while the temporary configuration folder still exists; the folder's object
  // is destroyed when the test body ends.
  shell_->app().release_states();
}

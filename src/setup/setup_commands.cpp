/*
 * Answers the page's setup commands by reading the parameters on the calling side, then handing a
 * closure with the disk work to clips::reply_from_pool, which produces the reply.
 */
#include "setup/setup_commands.h"

#include "clips/clip_names.h"
#include "clips/clip_replies.h"
#include "platform/params.h"
#include "setup/setup_copy.h"

namespace pelko::setup {

asio::awaitable<void> read_setup_copy_command(platform::CommandCall& call) {
  auto body = [] { return clips::json_reply(read_setup_copy(clips::unix_time_ms())); };
  co_await clips::reply_from_pool(call, std::move(body));
}

asio::awaitable<void> write_setup_copy_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto text = params.required<std::string>("text");
  // The closure owns its text, so the work does not depend on params, which belongs to this
  // coroutine.
  auto body = [text = std::move(text)] {
    write_setup_copy(text);
    return clips::null_reply();
  };
  co_await clips::reply_from_pool(call, std::move(body));
}

asio::awaitable<void> set_aside_setup_text_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto key = params.required<std::string>("key");
  auto text = params.required<std::string>("text");
  auto body = [key = std::move(key), text = std::move(text)] {
    // The extension is fixed here: a key cleaned to "prefs" at time 1700000000000 asks for
    // "prefs-1700000000000.txt".
    return clips::json_reply(clips::path_text(set_aside_unreadable(key, text, "txt", clips::unix_time_ms())));
  };
  co_await clips::reply_from_pool(call, std::move(body));
}

}  // namespace pelko::setup

/*
 * Holds the Discord settings, the sign-in files, the shared state and the texts shown as presence.
 * Callers change a record in DiscordShared and then send a command; the thread started by
 * start_discord_rpc runs discord_rpc_loop on the same records and the same command channel.
 * discord_status_snapshot joins the settings, the activity and what the loop reported into one
 * status. Settings and status cross as JSON through the field tables and to_json functions here,
 * while a user object from Discord is read more leniently by parse_discord_user.
 */
#include "discord/discord.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/text.h"
#include "discord/ipc.h"
#include "discord/presence_thread.h"
#include "platform/private_file.h"

#ifndef PELKO_DISCORD_CLIENT_ID
// Used when the build does not define an id of its own.
#define PELKO_DISCORD_CLIENT_ID ""
#endif

namespace pelko::discord {

std::string_view built_in_discord_client_id() { return PELKO_DISCORD_CLIENT_ID; }

// ---- JSON forms ----------------------------------------------------------------------------

void to_json(core::OrderedJson& json, const DiscordUserProfile& profile) {
  json = core::OrderedJson{
      {"id", profile.id},
      {"username", profile.username},
      {"global_name", core::optional_to_json(profile.global_name)},
      {"avatar_url", core::optional_to_json(profile.avatar_url)},
  };
}

void to_json(core::OrderedJson& json, const DiscordFriendEntry& entry) {
  json = core::OrderedJson{
      {"user_id", entry.user_id},
      {"display_name", entry.display_name},
      {"status", entry.status},
      {"game_name", entry.game_name},
      {"elapsed_label", entry.elapsed_label},
      {"streak_label", core::optional_to_json(entry.streak_label)},
  };
}

namespace {

// An absent profile is written as null, which read_optional_profile turns back into none.
core::OrderedJson profile_json(const std::optional<DiscordUserProfile>& profile) {
  return profile ? core::OrderedJson(*profile) : core::OrderedJson(nullptr);
}

}  // namespace

void to_json(core::OrderedJson& json, const DiscordStatus& status) {
  // Computed ahead of the list because the two branches need a common type: a number or null.
  const auto started =
      status.rpc_started_at ? core::OrderedJson(*status.rpc_started_at) : core::OrderedJson(nullptr);
  json = core::OrderedJson{
      {"pipe_detected", status.pipe_detected},
      {"connected_user", core::optional_to_json(status.connected_user)},
      {"user_profile", profile_json(status.user_profile)},
      {"oauth_connected", status.oauth_connected},
      {"rpc_active", status.rpc_active},
      {"rpc_enabled", status.rpc_enabled},
      {"rpc_details", core::optional_to_json(status.rpc_details)},
      {"rpc_state", core::optional_to_json(status.rpc_state)},
      {"rpc_started_at", started},
      {"redirect_uri", status.redirect_uri},
      {"last_error", core::optional_to_json(status.last_error)},
      {"friends", core::OrderedJson(status.friends)},
  };
}

void to_json(core::OrderedJson& json, const DiscordConfig& config) {
  json = core::OrderedJson{
      {"enabled", config.enabled},
      {"client_id", config.client_id},
      {"access_token", config.access_token},
      {"oauth_user", profile_json(config.oauth_user)},
      {"rpc_enabled", config.rpc_enabled},
      {"rpc_show_game", config.rpc_show_game},
      {"rpc_show_specs", config.rpc_show_specs},
      {"rpc_show_elapsed", config.rpc_show_elapsed},
      {"rpc_show_idle", config.rpc_show_idle},
      {"squad", core::OrderedJson(config.squad)},
  };
}

namespace {

using core::FieldReader;

// Two keys are required and two may be missing. The entries follow the order in which to_json
// writes them, and the same holds for the two tables below.
const std::array<FieldReader<DiscordUserProfile>, 4> kProfileFields = {{
    {"id", true, [](const core::Json& v, DiscordUserProfile& p) { p.id = core::read_string(v); }},
    {"username", true, [](const core::Json& v, DiscordUserProfile& p) { p.username = core::read_string(v); }},
    {"global_name", false,
     [](const core::Json& v, DiscordUserProfile& p) { p.global_name = core::read_optional_string(v); }},
    {"avatar_url", false,
     [](const core::Json& v, DiscordUserProfile& p) { p.avatar_url = core::read_optional_string(v); }},
}};

const std::array<FieldReader<DiscordFriendEntry>, 6> kFriendFields = {{
    {"user_id", true, [](const core::Json& v, DiscordFriendEntry& e) { e.user_id = core::read_string(v); }},
    {"display_name", true,
     [](const core::Json& v, DiscordFriendEntry& e) { e.display_name = core::read_string(v); }},
    {"status", true, [](const core::Json& v, DiscordFriendEntry& e) { e.status = core::read_string(v); }},
    {"game_name", true, [](const core::Json& v, DiscordFriendEntry& e) { e.game_name = core::read_string(v); }},
    {"elapsed_label", true,
     [](const core::Json& v, DiscordFriendEntry& e) { e.elapsed_label = core::read_string(v); }},
    {"streak_label", false,
     [](const core::Json& v, DiscordFriendEntry& e) { e.streak_label = core::read_optional_string(v); }},
}};

// No key is required, so settings that lack some of them still load. The oauth_user and squad
// entries go on to the nested readers further down.
const std::array<FieldReader<DiscordConfig>, 10> kConfigFields = {{
    {"enabled", false, [](const core::Json& v, DiscordConfig& c) { c.enabled = core::read_bool(v); }},
    {"client_id", false, [](const core::Json& v, DiscordConfig& c) { c.client_id = core::read_string(v); }},
    {"access_token", false, [](const core::Json& v, DiscordConfig& c) { c.access_token = core::read_string(v); }},
    {"oauth_user", false, [](const core::Json& v, DiscordConfig& c) { c.oauth_user = read_optional_profile(v); }},
    {"rpc_enabled", false, [](const core::Json& v, DiscordConfig& c) { c.rpc_enabled = core::read_bool(v); }},
    {"rpc_show_game", false, [](const core::Json& v, DiscordConfig& c) { c.rpc_show_game = core::read_bool(v); }},
    {"rpc_show_specs", false, [](const core::Json& v, DiscordConfig& c) { c.rpc_show_specs = core::read_bool(v); }},
    {"rpc_show_elapsed", false,
     [](const core::Json& v, DiscordConfig& c) { c.rpc_show_elapsed = core::read_bool(v); }},
    {"rpc_show_idle", false, [](const core::Json& v, DiscordConfig& c) { c.rpc_show_idle = core::read_bool(v); }},
    {"squad", false, [](const core::Json& v, DiscordConfig& c) { c.squad = read_friend_list(v); }},
}};

// The 6 asks for the full array form, even though an object may leave out streak_label.
DiscordFriendEntry read_friend_entry(const core::Json& value) {
  DiscordFriendEntry entry;
  core::read_record<DiscordFriendEntry>(value, entry, kFriendFields, "struct DiscordFriendEntry", 6);
  return entry;
}

}  // namespace

// Strict apart from null: a value of the wrong shape fails in read_record and does not count as
// none.
std::optional<DiscordUserProfile> read_optional_profile(const core::Json& value) {
  if (value.is_null()) return std::nullopt;
  DiscordUserProfile profile;
  core::read_record<DiscordUserProfile>(value, profile, kProfileFields, "struct DiscordUserProfile", 4);
  return profile;
}

std::vector<DiscordFriendEntry> read_friend_list(const core::Json& value) {
  return core::read_list<DiscordFriendEntry>(value, read_friend_entry);
}

DiscordConfig read_discord_config(const core::Json& value) {
  // Absent keys take the defaults of a record read from JSON: an empty application id.
  DiscordConfig config;
  // The 0 lets the array form leave out fields, as the object form may leave out its keys.
  core::read_record<DiscordConfig>(value, config, kConfigFields, "struct DiscordConfig", 0);
  return config;
}

// The JSON library starts its messages with a tag such as "[json.exception.type_error.302] ".
// Cutting it leaves the readable part; a message without such a tag is returned whole.
std::string json_error_message(const std::exception& error) {
  std::string_view text = error.what();
  if (const auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The record is read completely before the assignment, so a failed read leaves config untouched.
void from_json(const core::Json& json, DiscordConfig& config) { config = read_discord_config(json); }

// ---- Settings rules ------------------------------------------------------------------------

namespace {

// The id read as an unsigned decimal number (one leading "+" allowed); none for anything else.
std::optional<std::uint64_t> snowflake_number(std::string_view id) {
  // Only one sign is taken off: from_chars accepts none for an unsigned type, so "++5" and "-5"
  // both give none.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  // Parsing must use up the whole text: "12ab" stops at the "a" and is refused. A number too large
  // for 64 bits arrives here as an error.
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

}  // namespace

// Tolerant reading of a user object: only a missing, non-string or blank id makes it fail. Other
// members of an unexpected type are treated as absent and get a fallback.
std::optional<DiscordUserProfile> parse_discord_user(const core::Json& user) {
  if (!user.is_object()) return std::nullopt;
  const auto id_member = user.find("id");
  if (id_member == user.end() || !id_member->is_string()) return std::nullopt;
  // A view into the JSON string, copied into the profile below.
  const auto id = core::trim_white_space(id_member->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;

  DiscordUserProfile profile;
  profile.id = std::string(id);
  const auto username = user.find("username");
  profile.username = username != user.end() && username->is_string() ? username->get<std::string>() : "Discord User";
  // A blank global name is left unset, so that display_name falls back to the username.
  if (const auto global = user.find("global_name"); global != user.end() && global->is_string()) {
    const auto trimmed = core::trim_white_space(global->get_ref<const std::string&>());
    if (!trimmed.empty()) profile.global_name = std::string(trimmed);
  }
  // Stays empty for a missing, non-string or blank avatar, which leads to the default picture
  // below.
  std::string_view hash;
  if (const auto avatar = user.find("avatar"); avatar != user.end() && avatar->is_string()) {
    hash = core::trim_white_space(avatar->get_ref<const std::string&>());
  }
  if (!hash.empty()) {
    // Discord marks animated avatars with the prefix "a_", and those are available as GIF.
    const char* extension = hash.size() >= 2 && hash.starts_with("a_") ? "gif" : "png";
    profile.avatar_url = std::string(kDiscordImageBase) + "/avatars/" + profile.id + "/" + std::string(hash) + "." +
                         extension + "?size=128";
  } else {
    // Chooses one of six default pictures from the id without its low 22 bits. For the id
    // 29360128, which is 7 << 22, this gives 7 % 6 = 1 and the picture 1.png. An id that is not a
    // number counts as 0.
    const std::uint64_t n = (snowflake_number(profile.id).value_or(0) >> 22) % 6;
    profile.avatar_url = std::string(kDiscordImageBase) + "/embed/avatars/" + std::to_string(n) + ".png";
  }
  return profile;
}

// A non-blank id built into the program wins over the one in the settings; the result is trimmed
// in both cases. With a built-in id, a changed client_id setting therefore has no effect.
std::string effective_discord_client_id(std::string_view client_id) {
  const auto built_in = core::trim_white_space(built_in_discord_client_id());
  if (!built_in.empty()) return std::string(built_in);
  return std::string(core::trim_white_space(client_id));
}

// Stores the new settings and tells the presence thread what to do about them. The command is sent
// last, so the loop finds the new record when it acts on it.
void discord_apply_config(DiscordShared& shared, DiscordConfig config) {
  // Must be read before the write below replaces the stored record.
  const auto old_id = effective_discord_client_id(shared.config->copy().client_id);
  const auto new_id = effective_discord_client_id(config.client_id);
  // Taken out now because config is moved from inside the write.
  const bool enabled = config.enabled;
  // The pages never hold the token: an empty one keeps what is stored. A page that still has
  // one from an older version hands it over, and it is kept from then on.
  const bool new_token = !core::is_blank(config.access_token);
  if (new_token) config.access_token = std::string(core::trim_white_space(config.access_token));
  // A copy for the token file, again because config is about to be moved away.
  const std::string token = config.access_token;
  shared.config->write([&](DiscordConfig& current) {
    // The stored token is moved into the incoming record first; the next line overwrites current
    // and would lose it. Doing both in one write leaves no gap for another change between reading
    // and storing the token.
    if (!new_token) config.access_token = std::move(current.access_token);
    current = std::move(config);
  });
  // Saved only when a token came in, so an ordinary settings change does not touch the file.
  if (new_token) shared.tokens.save(token);

  // Comes first, so that switching off wins over a changed id: disabled settings with a new id
  // send Stop, not Reconnect.
  if (!enabled || new_id.empty()) {
    shared.send(RpcCommand::Stop);
  } else if (new_id != old_id) {
    // A changed id needs a new connection, since the application id is given when the connection
    // to Discord is opened. Other changes need just a Refresh.
    shared.send(RpcCommand::Reconnect);
  } else {
    shared.send(RpcCommand::Refresh);
  }
}

// ---- Token store ---------------------------------------------------------------------------

std::optional<std::filesystem::path> TokenStore::default_file() {
  // None when there is no configuration folder. A store without a file loads empty text and skips
  // saving and erasing.
  auto folder = platform::program_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "discord-token";
}

// Empty text stands for no file, nothing readable and a blank file alike. Trimming removes, for
// example, a line break at the end.
std::string TokenStore::load() const {
  if (!file_) return {};
  const auto text = platform::read_private_file(*file_);
  return text ? std::string(core::trim_white_space(*text)) : std::string();
}

// A failure is only logged: the sign-in goes on with the token in memory and is missing at the
// next start.
void TokenStore::save(std::string_view token) const {
  if (!file_) return;
  if (auto error = platform::write_private_file(*file_, token)) {
    spdlog::warn("the Discord sign-in could not be kept for the next start: {}", *error);
  }
}

// Placed beside the token file, whatever that one is called, so both move together when the store
// is given another path.
std::optional<std::filesystem::path> TokenStore::verified_id_file() const {
  if (!file_) return std::nullopt;
  return file_->parent_path() / "discord-user-id";
}

std::string TokenStore::load_verified_id() const {
  const auto file = verified_id_file();
  if (!file) return {};
  const auto text = platform::read_private_file(*file);
  return text ? std::string(core::trim_white_space(*text)) : std::string();
}

// Kept separately from the token, so saving a token leaves an older id in place until this is
// called.
void TokenStore::save_verified_id(std::string_view user_id) const {
  const auto file = verified_id_file();
  if (!file) return;
  if (auto error = platform::write_private_file(*file, user_id)) {
    spdlog::warn("the Discord sign-in's user could not be kept for the next start: {}", *error);
  }
}

// Removes the token and the user id together. A failure on one is logged and the other is still
// tried.
void TokenStore::erase() const {
  if (!file_) return;
  // The second dereference is valid because verified_id_file() is none only without file_, which
  // was ruled out above.
  for (const auto& file : {*file_, *verified_id_file()}) {
    if (auto error = platform::remove_private_file(file)) {
      spdlog::warn("the stored Discord sign-in could not be deleted: {}", *error);
    }
  }
}

// ---- The shared object ---------------------------------------------------------------------

DiscordShared::DiscordShared(std::shared_ptr<CommandChannel> commands, TokenStore token_store)
    : config(std::make_shared<LockedRecord<DiscordConfig>>()),
      activity(std::make_shared<LockedRecord<DiscordActivityContext>>()),
      status(std::make_shared<LockedRecord<DiscordRuntimeStatus>>()),
      verified_user_id(std::make_shared<LockedRecord<std::string>>()),
      tokens(std::move(token_store)),
      commands_(std::move(commands)) {}

// The channel is closed before the join so that the loop can see that no more commands will come;
// joining first would wait on a thread that was not told to end. When the thread could not be
// started there is nothing to join.
DiscordShared::~DiscordShared() {
  commands_->close();
  if (thread_.joinable()) thread_.join();
}

// Does not report whether the command was taken: one that cannot be queued is dropped.
void DiscordShared::send(RpcCommand command) const { commands_->try_send(command); }

// Points both the web and the API address at the same port on this machine.
void DiscordShared::use_loopback_services(std::uint16_t port) {
  const auto base = "https://127.0.0.1:" + std::to_string(port);
  endpoints_.web_base = base;
  endpoints_.api_base = base;
}

// A folder source given in the options replaces the usual search.
std::vector<std::filesystem::path> DiscordShared::ipc_folders() const {
  return ipc_folders_ ? ipc_folders_() : discord_ipc_folders();
}

// Builds the shared object, fills in the stored sign-in and then starts the thread, in that order,
// so the loop finds the id and the token from its first look at the settings.
std::shared_ptr<DiscordShared> start_discord_rpc(RpcOptions options, TokenStore tokens) {
  auto commands = std::make_shared<DiscordShared::CommandChannel>();
  auto shared = std::make_shared<DiscordShared>(commands, std::move(tokens));
  // Copied, not moved, because options goes to the thread further down and still needs its own.
  shared->ipc_folders_ = options.ipc_folders;
  const auto token = shared->tokens.load();
  shared->config->write([&](DiscordConfig& config) {
    config.client_id = std::string(built_in_discord_client_id());
    config.access_token = token;
  });
  // The checked user comes back only together with the token of its sign-in.
  if (!token.empty()) {
    // Without a token the stored user id is ignored, even if its file is still there.
    shared->verified_user_id->write([&](std::string& user_id) { user_id = shared->tokens.load_verified_id(); });
  }
  try {
    // The thread gets the single records and the channel, not `shared` itself. Holding `shared`
    // would keep the object alive for as long as the thread runs, and its destructor, which ends
    // the thread, would not be reached.
    shared->thread_ = platform::NamedThread(
        "pelko-discord-rpc", [config = shared->config, activity = shared->activity, status = shared->status,
                              commands, options = std::move(options)]() mutable {
          discord_rpc_loop(config, activity, status, commands, std::move(options));
        });
  } catch (const std::system_error&) {
    commands->close();  // nobody will read: every later send is dropped
  }
  return shared;
}

// ---- Activity context ----------------------------------------------------------------------

void discord_set_replay_mode(DiscordShared& shared, bool active, bool recording,
                             std::optional<std::string> game, std::optional<std::string> specs) {
  shared.activity->write([&](DiscordActivityContext& context) {
    const bool running = recording || active;
    // Recording is tested first, so it wins when the replay buffer is active as well.
    if (recording) {
      context.mode = "recording";
    } else if (active) {
      // The editor's mode survives a call in which nothing runs; other modes fall back to idle.
      context.mode = "buffering";
    } else if (context.mode != "editing") {
      context.mode = "idle";
    }
    // While the engine runs, a call without a game keeps the one already known. Once it has
    // stopped the argument is taken as it is, so none clears the game.
    if (!running || game) context.game = std::move(game);
    context.specs = std::move(specs);
  });
  shared.send(RpcCommand::Refresh);
}

// The engine's modes take precedence over the page's: while recording or buffering, only the
// editor project is remembered and no refresh is sent.
void discord_set_activity_context(DiscordShared& shared, std::string mode,
                                  std::optional<std::string> editor_project) {
  // write passes on the callback's result, which decides whether the loop hears of the change.
  const bool changed = shared.activity->write([&](DiscordActivityContext& context) {
    if (context.mode == "recording" || context.mode == "buffering") {
      if (mode == "editing") context.editor_project = std::move(editor_project);
      return false;
    }
    context.mode = std::move(mode);
    context.editor_project = std::move(editor_project);
    return true;
  });
  if (changed) shared.send(RpcCommand::Refresh);
}

void discord_set_detected_game(DiscordShared& shared, std::optional<std::string> game) {
  const bool changed = shared.activity->write([&](DiscordActivityContext& context) {
    // The same game reported again causes no refresh.
    if (context.game == game) return false;
    context.game = std::move(game);
    return true;
  });
  if (changed) shared.send(RpcCommand::Refresh);
}

// ---- Presence text and the snapshot --------------------------------------------------------

std::optional<std::pair<std::string, std::string>> compose_presence_text(const DiscordConfig& config,
                                                                         const DiscordActivityContext& activity) {
  // No text at all means that no presence is to be shown.
  if (!config.enabled || !config.rpc_enabled) return std::nullopt;
  std::optional<std::string> shown_game;
  if (activity.game) {
    const auto trimmed = core::trim_white_space(*activity.game);
    // Compares without regard to case by setting bit 0x20 in each byte: 'D' 0x44 becomes 'd' 0x64.
    // The length test comes first because std::equal reads as many bytes from "desktop" as the
    // trimmed name has.
    const bool desktop = trimmed.size() == 7 && std::equal(trimmed.begin(), trimmed.end(), "desktop",
                                                           [](char a, char b) { return (a | 0x20) == b; });
    if (!trimmed.empty() && !desktop) {
      shown_game = std::string(trimmed);
    }
  }
  // Without permission to show the game, or without one to show, each mode uses a general phrase.
  const bool name_game = config.rpc_show_game && shown_game.has_value();
  const auto& mode = activity.mode;
  if (mode == "recording") {
    // With the game "Chess" and specs hidden this gives "Recording Chess" and "Recording Live".
    // With specs shown but none known, the second text is the general one about GPU recording.
    return std::pair{name_game ? "Recording " + *shown_game : std::string("Recording Gameplay"),
                     config.rpc_show_specs ? activity.specs.value_or("GPU Hardware Recording")
                                           : std::string("Recording Live")};
  }
  if (mode == "buffering") {
    return std::pair{name_game ? "Clipping " + *shown_game : std::string("Instant Replay Armed"),
                     config.rpc_show_specs ? activity.specs.value_or("Replay Buffer Armed")
                                           : std::string("Ready to Clip")};
  }
  if (mode == "editing") {
    // The project name is shown whatever rpc_show_game says; that switch covers games only.
    const bool named = activity.editor_project && !activity.editor_project->empty();
    return std::pair{named ? "Editing \u2022 " + *activity.editor_project : std::string("Editing a Clip"),
                     std::string("Pelko Studio Editor")};
  }
  // Only "idle" can be hidden by this switch. Any other mode not handled above gets the browsing
  // text below.
  if (mode == "idle" && !config.rpc_show_idle) return std::nullopt;
  return std::pair{std::string("In Pelko Clip Studio"), std::string("Browsing Clips")};
}

// Expects `detected` trimmed and in lower case, as discord_status_snapshot prepares it, since only
// the friend's game is normalised here. With has_game set it must not be empty: an empty text is
// found in any name and would match them all.
bool friend_matches_game(const DiscordFriendEntry& entry, std::string_view detected, bool has_game) {
  const auto game = core::lower_case(core::trim_white_space(entry.game_name));
  // "online" in the game field stands for a friend who is not playing, and is treated like an
  // empty one.
  if (game.empty() || game == "online") return false;
  // With no game detected here, any friend who is in a game counts.
  if (!has_game) return true;
  // Either name may contain the other, so "chess" matches "chess ultra" in both directions.
  return game == detected || game.find(detected) != std::string::npos ||
         detected.find(game) != std::string_view::npos;
}

namespace {

// The name a profile goes by: its global name when it has a non-blank one, else its username.
std::string display_name(const DiscordUserProfile& profile) {
  if (profile.global_name) {
    const auto trimmed = core::trim_white_space(*profile.global_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return profile.username;
}

}  // namespace

// Settings and activity are copied and the presence text is composed before the runtime record is
// read, so the callback below works on fixed values and does not reach for the other two records.
DiscordStatus discord_status_snapshot(const DiscordShared& shared, std::string_view game) {
  const auto config = shared.config->copy();
  const auto activity = shared.activity->copy();
  const auto folders = shared.ipc_folders();
  const auto presence = compose_presence_text(config, activity);
  const auto detected = core::lower_case(core::trim_white_space(game));
  // "desktop" means that no game is in front, the same rule as in compose_presence_text.
  const bool has_game = !detected.empty() && detected != "desktop";

  DiscordStatus status;
  shared.status->read([&](const DiscordRuntimeStatus& runtime) {
    status.pipe_detected = discord_pipe_present(folders);
    // The signed-in user comes before the one the running connection reported.
    status.user_profile = config.oauth_user ? config.oauth_user : runtime.connected_user;
    if (status.user_profile) status.connected_user = display_name(*status.user_profile);
    // Needs both the user and a token: a profile left without its token does not count as signed
    // in.
    status.oauth_connected = config.oauth_user.has_value() && !core::is_blank(config.access_token);
    status.rpc_active = runtime.rpc_active;
    status.rpc_enabled = config.enabled && config.rpc_enabled;
    // What the loop reported is preferred. Until it has reported a text, the one composed from the
    // current settings stands in, and there may be none.
    status.rpc_details = runtime.rpc_details ? runtime.rpc_details
                                             : (presence ? std::optional(presence->first) : std::nullopt);
    status.rpc_state = runtime.rpc_state ? runtime.rpc_state
                                         : (presence ? std::optional(presence->second) : std::nullopt);
    status.rpc_started_at = runtime.rpc_started_at;
    status.last_error = runtime.last_error;
    // With Discord switched off the friend list stays empty, even if the runtime record still
    // holds entries.
    if (config.enabled) {
      for (const auto& entry : runtime.friends) {
        if (friend_matches_game(entry, detected, has_game)) status.friends.push_back(entry);
      }
    }
  });
  return status;
}

}  // namespace pelko::discord

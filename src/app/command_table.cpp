// The page-facing commands: one row each. A command is added by one row here and its handler
// in the module that owns it.
#include <vector>

#include "app/command_table.h"
#include "app/open_url.h"
#include "app/window_commands.h"
#include "audio/audio_commands.h"
#include "discord/discord_commands.h"
#include "clips/clip_commands.h"
#include "overlay/overlay.h"
#include "overlay/overlay_commands.h"
#include "replay/clip_chime.h"
#include "replay/hotkey_actions/hotkey_commands.h"
#include "replay/replay_commands.h"
#include "replay/capture/capture_commands.h"
#include "setup/setup_commands.h"
#include "updater/updater_commands.h"
#include "social/clip_bytes.h"
#include "social/local_backend.h"
#include "social/social_commands.h"

namespace pelko::app {

using core::async_command;
using core::CommandSpec;
using core::Runs;
using core::sync_command;

// Ties each name a page can call to its handler and, where a row gives one, to the way it runs; a
// row without a third argument takes the default of sync_command or async_command. Both ways of
// running a command, dispatch_command for a page's call and invoke_command for a caller that wants
// the reply returned, go through one dispatcher built from these rows. The "app." operations have
// no row and are matched by name in run_app_operation instead.
std::span<const CommandSpec> command_table() {
  // The returned span does not own the rows, so the vector has to be static: a local one would be
  // gone when the caller reads them. It is filled on the first call and not changed afterwards. No
  // two rows share a name, and new rows must keep that, because the name is all a call has to pick
  // its handler.
  static const std::vector<CommandSpec> table = {
      sync_command("updater_finish_and_show_main", updater_finish_and_show_main, Runs::SyncInline),
      async_command("open_external_url", open_external_url),
      async_command("list_audio_sources", audio::list_audio_sources, Runs::Blocking),
      async_command("get_audio_levels", audio::get_audio_levels, Runs::Blocking),
      async_command("start_replay_buffer", replay::start_replay_buffer),
      async_command("stop_replay_buffer", replay::stop_replay_buffer),
      async_command("update_replay_config", replay::update_replay_config),
      sync_command("update_profile_configs", replay::update_profile_configs),
      sync_command("get_replay_status", replay::get_replay_status, Runs::SyncInline),
      async_command("save_instant_replay", replay::save_instant_replay),
      async_command("start_direct_recording", replay::start_direct_recording),
      async_command("stop_direct_recording", replay::stop_direct_recording),
      async_command("list_capture_sources", capture::list_capture_sources_command, Runs::Blocking),
      async_command("get_preview_frame", capture::get_preview_frame_command, Runs::Blocking),
      sync_command("get_hotkey_settings", replay::get_hotkey_settings),
      sync_command("update_hotkey_settings", replay::update_hotkey_settings),
      sync_command("set_clip_sound_enabled", replay::set_clip_sound_enabled),
      sync_command("get_clip_sound_enabled", replay::get_clip_sound_enabled),
      sync_command("test_clip_sound", replay::test_clip_sound),
      sync_command("get_discord_config", discord::get_discord_config),
      sync_command("update_discord_config", discord::update_discord_config),
      sync_command("get_discord_status", discord::get_discord_status),
      async_command("login_with_discord", discord::login_with_discord, Runs::Blocking),
      async_command("disconnect_discord", discord::disconnect_discord, Runs::Blocking),
      async_command("sync_discord_ipc", discord::sync_discord_ipc, Runs::Blocking),
      sync_command("set_discord_activity_context", discord::set_discord_activity_context, Runs::SyncInline),
      async_command("invite_discord_friend", discord::invite_discord_friend, Runs::Blocking),
      async_command("list_saved_clips", clips::list_saved_clips_command, Runs::Blocking),
      async_command("delete_saved_clip", clips::delete_saved_clip_command, Runs::Blocking),
      async_command("reveal_in_explorer", clips::reveal_in_explorer_command, Runs::Blocking),
      async_command("upload_clip_for_sharing", clips::upload_clip_for_sharing_command, Runs::Blocking),
      sync_command("list_custom_fonts", clips::list_custom_fonts_command),
      sync_command("import_custom_font", clips::import_custom_font_command),
      sync_command("delete_custom_font", clips::delete_custom_font_command),
      sync_command("open_custom_fonts_folder", clips::open_custom_fonts_folder_command, Runs::SyncInline),
      sync_command("list_editor_projects", clips::list_editor_projects_command),
      sync_command("save_editor_project", clips::save_editor_project_command),
      sync_command("delete_editor_project", clips::delete_editor_project_command),
      async_command("save_rendered_edit", clips::save_rendered_edit_command, Runs::Blocking),
      async_command("export_trimmed_clip", clips::export_trimmed_clip_command, Runs::Blocking),
      sync_command("resolve_clips_folder", clips::resolve_clips_folder_command),
      async_command("prepare_clips_folder", clips::prepare_clips_folder_command, Runs::Blocking),
      async_command("read_setup_copy", setup::read_setup_copy_command, Runs::Blocking),
      async_command("write_setup_copy", setup::write_setup_copy_command, Runs::Blocking),
      async_command("set_aside_setup_text", setup::set_aside_setup_text_command, Runs::Blocking),
      sync_command("updater_get_version", updater::updater_get_version),
      async_command("updater_check_and_run", updater::updater_check_and_run, Runs::Blocking),
      sync_command("get_installer_info", updater::get_installer_info),
      async_command("run_pelko_installer", updater::run_pelko_installer, Runs::Blocking),
      sync_command("launch_installed_and_exit", updater::launch_installed_and_exit, Runs::SyncInline),
      sync_command("get_overlay_state", overlay::get_overlay_state),
      sync_command("get_overlay_config", overlay::get_overlay_config),
      sync_command("update_overlay_config", overlay::update_overlay_config),
      sync_command("trigger_overlay_preview", overlay::trigger_overlay_preview, Runs::SyncInline),
      sync_command("dismiss_overlay", overlay::dismiss_overlay, Runs::SyncInline),
      async_command("start_supabase_oauth_loopback", social::start_supabase_oauth_loopback, Runs::Blocking),
      async_command("read_clip_file_bytes", social::read_clip_file_bytes, Runs::Blocking),
  };
  return table;
}

namespace {
// Built on first use and then shared by dispatch_command and invoke_command, so both see the same
// rows. The language makes the first use of a local static safe when several threads arrive at
// once.
const core::Dispatcher& application_dispatcher() {
  static const core::Dispatcher dispatcher(command_table());
  return dispatcher;
}
}  // namespace

// Compares the operation's full name, case included, and returns true once it has been taken on.
// True does not mean that it succeeded; the outcome travels through the reply.
bool run_app_operation(const platform::AppHandle& app, std::string_view label, std::string_view operation,
                       std::string_view /*args*/, platform::ReplyHandle& reply) {
  // This comes before any name is compared, so another window gets the same false for an existing
  // operation as for an unknown one. An operation meant for a further window has to be handled
  // above this line.
  if (label != "main") return false;
  if (operation == "app.social_bridge_password") {
    // The Discord state lives in the overlay's, where the Discord commands reach it too.
    const auto overlay = app.try_state<overlay::OverlayShared>();
    // Without an overlay state the call is still answered, with a null pointer standing in for the
    // Discord state. The pointer is only lent for this call.
    reply.send(social::social_bridge_password(overlay ? overlay->discord.get() : nullptr));
    return true;
  }
  if (operation == "app.social_backend") {
    // The caller's own handle is given away here, which lets the answer come after this function
    // has returned. Once true is returned, the caller must not send through it again.
    social::social_backend_address(app, std::move(reply));
    return true;
  }
  if (operation == "app.social_backend_restart") {
    social::social_backend_restart(app, std::move(reply));
    return true;
  }
  // Nothing has been sent or moved on this path, so the caller can still use the handle to answer.
  return false;
}

// The call is handed on by move, so its payload and reply handle are not copied. An "app."
// operation sent this way finds no row and gives false.
bool dispatch_command(platform::CommandCall&& call) { return application_dispatcher().dispatch(std::move(call)); }

// Runs a command by name from inside the program, with the same handlers a page reaches, and hands
// the reply back as the return value. The name and payload are taken by value and moved on, so a
// caller can give up its own copies cheaply.
platform::CommandReply invoke_command(const platform::AppHandle& app, std::string name,
                                      platform::CommandPayload payload, std::chrono::milliseconds timeout) {
  return core::invoke_command(application_dispatcher(), app, std::move(name), std::move(payload), timeout);
}

}  // namespace pelko::app

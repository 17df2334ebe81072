/*
 * Turns page commands into calls of the clip, project and font functions. A handler reads its
 * parameters, answers some bad input at once, and wraps the work in a body whose result becomes
 * the JSON reply. The coroutines give that body to reply_from_pool, so it owns copies of what it
 * needs; the plain functions give it to reply_now, where it mostly refers to the handler's locals
 * and therefore has to run before the handler returns.
 */
#include "clips/clip_commands.h"

#include "clips/clip_files.h"
#include "clips/clip_folders.h"
#include "clips/clip_listing.h"
#include "clips/clip_output_folder.h"
#include "clips/clip_replies.h"
#include "clips/clip_trim.h"
#include "clips/clip_upload.h"
#include "platform/params.h"
#include "replay/replay_manager.h"

namespace pelko::clips {

asio::awaitable<void> list_saved_clips_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto directory = params.optional<std::string>("directory");
  // The folders are worked out here, while the lambda is built, so the body on the pool does not
  // touch call.app.
  auto body = [directory, folders = clip_folders(call.app)] { return json_reply(list_saved_clips(directory, folders)); };
  co_await reply_from_pool(call, std::move(body));
}

asio::awaitable<void> delete_saved_clip_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto path = params.required<std::string>("path");
  // delete_saved_clip checks the folder but not the kind of file, so this test is what spares
  // other files kept in a clip folder.
  if (!is_clip_file(path)) {
    platform::reply_error(call, "Refusing to delete non-video file");
    co_return;
  }
  auto body = [path, folders = clip_folders(call.app)] {
    delete_saved_clip(path, folders);
    return null_reply();
  };
  // Starts with the same words as the errors delete_saved_clip throws, so the page sees one form
  // of message.
  std::string abnormal = "Failed to delete clip: background task failed";
  co_await reply_from_pool(call, std::move(body), std::move(abnormal));
}

asio::awaitable<void> reveal_in_explorer_command(platform::CommandCall& call) {
  platform::Params params(call);
  // A missing path counts as blank in reveal_in_explorer, which may then create the folder it
  // falls back to.
  auto path = params.optional<std::string>("path");
  // Folders a reveal may create when they are missing: the clip folders.
  auto body = [path, creatable = clip_folders(call.app)] {
    reveal_in_explorer(path, creatable);
    return null_reply();
  };
  co_await reply_from_pool(call, std::move(body));
}

asio::awaitable<void> upload_clip_for_sharing_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto path = params.required<std::string>("path");
  auto body = [path, folders = clip_folders(call.app)] { return json_reply(upload_clip_for_sharing(path, folders)); };
  co_await reply_from_pool(call, std::move(body));
}

asio::awaitable<void> save_rendered_edit_command(platform::CommandCall& call) {
  platform::Params params(call);
  // Held by a shared pointer so that copying the body shares one buffer instead of duplicating the
  // whole rendered video.
  auto bytes = std::make_shared<platform::Bytes>(params.required<platform::Bytes>("bytes"));
  auto project_name = params.required<std::string>("projectName");
  auto extension = params.required<std::string>("extension");
  auto output_directory = params.optional<std::string>("outputDirectory");
  // save_rendered_edit has no such test of its own.
  if (bytes->empty()) {
    platform::reply_error(call, "Rendered output is empty");
    co_return;
  }
  auto body = [bytes, project_name, extension, output_directory] {
    // The clock is read when the body runs, so the time given for the file name is that of the
    // save, not of the command's arrival. An extension of "MP4" is stored as mp4, any other than
    // mp4 as webm, and a name already taken is not overwritten.
    return json_reply(save_rendered_edit(*bytes, project_name, extension, output_directory, unix_time_ms()));
  };
  co_await reply_from_pool(call, std::move(body));
}

asio::awaitable<void> export_trimmed_clip_command(platform::CommandCall& call) {
  platform::Params params(call);
  TrimRequest request;
  request.source_path = params.required<std::string>("sourcePath");
  request.start_sec = params.required<double>("startSec");
  request.end_sec = params.required<double>("endSec");
  request.output_directory = params.optional<std::string>("outputDirectory");
  request.project_name = params.optional<std::string>("projectName");
  try {
    // Checked before the pool is involved, so a bad range is answered without starting an export.
    // The exception is caught here because it arises outside the body.
    check_trim_range(request.start_sec, request.end_sec);
  } catch (const ClipError& e) {
    platform::reply_error(call, e.what());
    co_return;
  }
  auto body = [request] { return json_reply(export_trimmed_clip(request, unix_time_ms())); };
  co_await reply_from_pool(call, std::move(body));
}

// The clips folder the user saves in the settings: the absolute folder, made and writable.
asio::awaitable<void> prepare_clips_folder_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto path = params.optional<std::string>("path");
  // Empty text stands for a missing path, as in resolve_clips_folder_command, so both commands
  // treat the two alike.
  auto body = [path] { return json_reply(path_text(prepare_clips_folder(path.value_or("")))); };
  co_await reply_from_pool(call, std::move(body));
}

// A stored clips folder as the absolute folder it names, without touching the disk.
void resolve_clips_folder_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto path = params.optional<std::string>("path");
  reply_now(call, [&] { return json_reply(path_text(chosen_clips_folder(path.value_or("")))); });
}

// Plain texts without arguments; with "withFiles" each entry names its file, and a file that
// cannot be read is listed with the reason instead of being left out.
void list_editor_projects_command(platform::CommandCall& call) {
  platform::Params params(call);
  const bool with_files = params.optional<bool>("withFiles").value_or(false);
  reply_now(call, [&] {
    return with_files ? json_reply(list_editor_project_files()) : json_reply(list_editor_projects());
  });
}

void save_editor_project_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto project_id = params.required<std::string>("projectId");
  auto json_data = params.required<std::string>("jsonData");
  // The file is named after the cleaned id, so two ids that clean alike share one file and the
  // later save replaces the earlier. An id that cleans to nothing is an error, and the text is
  // stored without being parsed.
  reply_now(call, [&] {
    save_editor_project(project_id, json_data);
    return null_reply();
  });
}

void delete_editor_project_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto project_id = params.required<std::string>("projectId");
  // Unlike saving, an id that cleans to nothing or has no file still succeeds, so a repeated
  // delete does no harm.
  reply_now(call, [&] {
    delete_editor_project(project_id);
    return null_reply();
  });
}

void list_custom_fonts_command(platform::CommandCall& call) {
  // A fonts folder that does not exist yet gives an empty list, not an error.
  reply_now(call, [] { return json_reply(list_custom_fonts()); });
}

void import_custom_font_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto file_name = params.required<std::string>("fileName");
  auto bytes = params.required<platform::Bytes>("bytes");
  // The reply's file_name is the stored one, which can differ from the name sent when cleaning
  // changed it or another font had it.
  reply_now(call, [&] { return json_reply(import_custom_font(file_name, bytes)); });
}

void delete_custom_font_command(platform::CommandCall& call) {
  platform::Params params(call);
  // This has to be the stored name from the listing or the import reply, because
  // delete_custom_font does not consult the record of imported names.
  auto file_name = params.required<std::string>("fileName");
  reply_now(call, [&] {
    delete_custom_font(file_name);
    return null_reply();
  });
}

void open_custom_fonts_folder_command(platform::CommandCall& call) {
  reply_now(call, [] {
    // Creates the folder when needed, so the command also works before the first import.
    open_custom_fonts_folder();
    return null_reply();
  });
}

}  // namespace pelko::clips

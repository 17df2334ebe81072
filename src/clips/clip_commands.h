/*
 * Declares the command handlers in two kinds: awaitables, which suspend while their work runs
 * elsewhere, and plain functions, which do their work before they return. An awaitable keeps only
 * a reference to the call, so the caller has to keep the call alive until the awaitable has
 * finished.
 */
#pragma once
// The page commands of the clip library and the editor's files.
#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::clips {

// On the blocking pool.
asio::awaitable<void> list_saved_clips_command(platform::CommandCall& call);
// A path that is not a clip file is answered with an error without using the pool.
asio::awaitable<void> delete_saved_clip_command(platform::CommandCall& call);
asio::awaitable<void> reveal_in_explorer_command(platform::CommandCall& call);
asio::awaitable<void> upload_clip_for_sharing_command(platform::CommandCall& call);
asio::awaitable<void> save_rendered_edit_command(platform::CommandCall& call);
asio::awaitable<void> export_trimmed_clip_command(platform::CommandCall& call);
asio::awaitable<void> prepare_clips_folder_command(platform::CommandCall& call);

// Inside the dispatch.
void resolve_clips_folder_command(platform::CommandCall& call);
void list_editor_projects_command(platform::CommandCall& call);
void save_editor_project_command(platform::CommandCall& call);
void delete_editor_project_command(platform::CommandCall& call);
void list_custom_fonts_command(platform::CommandCall& call);
void import_custom_font_command(platform::CommandCall& call);
void delete_custom_font_command(platform::CommandCall& call);
void open_custom_fonts_folder_command(platform::CommandCall& call);

}  // namespace pelko::clips

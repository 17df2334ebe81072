/*
 * Lists the places that hold the user's data, passes the list to uninstall_self together with a
 * callback that moves the social backend's data, and prints the note that comes back. The list is
 * complete before uninstall_self starts; when to move the data is left to uninstall_self.
 */
#include "app/uninstall_run.h"

#include <cstdio>

#include "app/app_context.h"
#include "clips/clip_names.h"
#include "platform/environment.h"
#include "platform/private_file.h"
#include "social/local_backend.h"
#include "updater/install_location.h"

namespace pelko::app {

std::vector<updater::KeptPlace> places_kept_by_uninstall() {
  std::vector<updater::KeptPlace> kept = {
      {"Your clips (the default clips folder)", clips::default_clips_folder()},
      {"Your editor projects, imported fonts and Pelko's copy of your setup", clips::local_data_folder()},
  };
  if (social::build_uses_local_backend()) {
    kept.push_back({"Your Pelko accounts and posts", social::local_backend_data_file()});
    kept.push_back({"The clips and pictures of your Pelko posts", social::local_backend_objects_folder()});
  }
  // The pages' settings and sign-in live in the web view's data folder.
  if (auto data = platform::environment_variable("LOCALAPPDATA")) {
    // The same folder that shared_data_folder() builds, so the two must change together.
    kept.push_back({"Your settings", std::filesystem::path(*data) / kIdentifier});
  }
  if (auto config = platform::program_config_folder()) kept.push_back({"Your sign-in keys", *config});
  return kept;
}

int run_uninstall() {
  const std::string note = updater::uninstall_self(places_kept_by_uninstall(),
                                                   [] { return social::move_local_backend_data(updater::install_dir()); });
  std::fputs(note.c_str(), stdout);
  // Flushed here so that the note is out however the process then ends.
  std::fflush(stdout);
  return 0;
}

}  // namespace pelko::app

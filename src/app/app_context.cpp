#include "app/app_context.h"

#include "clips/clip_names.h"
#include "platform/private_file.h"

namespace pelko::app {

platform::DesktopAppConfig build_app_context() {
  platform::DesktopAppConfig config;
  config.identifier = kIdentifier;
  config.product_name = kProductName;
  config.version = kVersion;
  config.background_rgb = 0x07060D;
  config.pages = embedded_pages();
  // Imported fonts lie in the program's data folder, which is often inside a hidden folder of the
  // home folder; the settings folder holds the Discord token and the social bridge key.
  config.page_files.media.push_back(clips::local_data_folder());
  if (auto settings = platform::program_config_folder()) config.page_files.secrets.push_back(*settings);

  platform::WindowDesc& main = config.main_window;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1360;
  main.height = 860;
  main.min_width = 1020;
  main.min_height = 660;
  main.resizable = true;
  main.decorations = false;  // the page draws its own title bar
  main.visible = false;      // shown by the splash's hand-over, or at once when the update is skipped
  main.center = true;
  main.focus = true;
  return config;
}

}  // namespace pelko::app

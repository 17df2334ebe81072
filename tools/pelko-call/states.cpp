#include "states.h"

#include "discord/discord.h"
#include "overlay/overlay.h"

namespace pelko::tools {

void build_states(const platform::AppHandle& app, const StateOptions& /*options*/) {
  auto discord = discord::start_discord_rpc();
  app.manage(overlay::new_overlay_state(std::move(discord)));
}

}  // namespace pelko::tools

#pragma once
// The update server this build talks to. Release builds name a host at build time
// (PELKO_UPDATE_HOST; empty: none) and reach it over https only. A test build (the executable
// built with PELKO_UPDATER_TEST_ENDPOINT) may instead take a base URL on http://127.0.0.1 from
// PELKO_TEST_UPDATE_BASE_URL.
#include "updater/update_flow.h"

namespace pelko::updater {

UpdateEndpoint release_endpoint(std::string_view host);

// The endpoint of this build.
UpdateEndpoint update_endpoint();

}  // namespace pelko::updater

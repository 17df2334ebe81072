// The release definition of update_endpoint(). It sits alone in its object file: a test build
// links its own definition (update_endpoint_test.cpp) ahead of this library, and then this one
// is never pulled in.
#include "updater/update_endpoint.h"

#ifndef PELKO_UPDATE_HOST
#define PELKO_UPDATE_HOST ""
#endif

namespace pelko::updater {

UpdateEndpoint update_endpoint() { return release_endpoint(PELKO_UPDATE_HOST); }

}  // namespace pelko::updater

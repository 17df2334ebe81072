// A test build's update_endpoint(): the base URL of a local update server from the environment.
#include <cstdlib>

#include "updater/update_endpoint.h"

#ifndef PELKO_UPDATER_TEST_ENDPOINT
#error "only for test builds"
#endif

namespace pelko::updater {

UpdateEndpoint update_endpoint() {
  const char* base = std::getenv("PELKO_TEST_UPDATE_BASE_URL");
  if (base == nullptr || *base == '\0') return release_endpoint("");
  std::string url = base;
  UpdateEndpoint endpoint;
  const auto scheme = url.find("://");
  endpoint.host = scheme == std::string::npos ? url : url.substr(scheme + 3);
  endpoint.manifest_url = url + "/updates/latest.json";
  endpoint.policy.allow_loopback_http = true;
  return endpoint;
}

}  // namespace pelko::updater

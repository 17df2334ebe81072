/*
 * Runs the update server script as a python3 child and steers it through a shared folder: the
 * routes go in as JSON, the port and the request log come back as files. Each change of a route
 * rewrites the whole routes file, so tests can change routes while the server runs.
 */
#include "update_server.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace pelko::testing {

UpdateServer::UpdateServer() {
  // The routes file exists, even if empty of routes, before the child starts.
  write_routes();
  process_ = ChildProcess({"python3", PELKO_UPDATE_SERVER_SCRIPT, dir_.path().string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir_ / "port");
    // A missing or still empty port file fails the read, and the next round opens it afresh.
    if (in >> port_ && port_ > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the update server did not start");
}

UpdateServer::~UpdateServer() { process_.stop(); }

std::string UpdateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A path has one route: setting it again replaces the earlier one entirely, including its optional
// fields.
void UpdateServer::route(const std::string& path, const Route& route) {
  for (auto& [existing, value] : routes_) {
    if (existing == path) {
      value = route;
      write_routes();
      return;
    }
  }
  routes_.emplace_back(path, route);
  write_routes();
}

void UpdateServer::write_routes() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [path, route] : routes_) {
    nlohmann::json r = {{"status", route.status}, {"chunked", route.chunked}, {"stall", route.stall}};
    // One source of the body is written: a file wins over generated content, and the text is used
    // only when neither is given.
    if (route.body_file) r["body_file"] = route.body_file->string();
    else if (route.generate) r["generate"] = *route.generate;
    else r["body_text"] = route.body_text;
    if (route.reset_after) r["reset_after"] = *route.reset_after;
    if (!route.content_type.empty()) r["content_type"] = route.content_type;
    json[path] = r;
  }
  const auto temp = dir_ / "routes.json.tmp";
  // The unnamed stream closes at the end of this statement, so the text is on file before the
  // rename, which swaps it in whole; a reader sees the old routes or the new, never half.
  std::ofstream(temp) << json.dump();
  std::filesystem::rename(temp, dir_ / "routes.json");
}

std::vector<std::string> UpdateServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelko::testing

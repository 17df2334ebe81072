#pragma once
// A local HTTPS server for tests of code that talks to web services through curl: python3's
// http.server behind ssl on 127.0.0.1 (a free port), with a self-signed certificate made by
// openssl when the server starts. Routes are scripted by a python handler file, so each test
// describes the service it needs:
//
//   def handle(request):
//       # request: {"method", "path", "headers" (lower-case names), "body" (bytes, or None for
//       #            bodies over 64 MiB, which are read and dropped), "body_size",
//       #            "parts": multipart/form-data parts, each {"name", "filename",
//       #            "content_type", "data"}}
//       return 200, "text"                       # or bytes, or (status, body, {headers})
//
// The handler may block (a host that hangs); every request runs on a thread of its own. Each
// request is logged as it arrives, before the handler runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "temp_dir.h"

namespace pelko::testing {

class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& handler_file);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string host() const;
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The certificate to trust, for CURL_CA_BUNDLE.
  const std::filesystem::path& ca_bundle() const { return cert_; }
  // Sets CURL_CA_BUNDLE in this process, so curl children started from now on trust the server.
  void trust_in_curl() const;

  // The requests so far, oldest first: {"method", "path", "headers", "body_size", "parts": [{"name",
  // "filename", "content_type", "size", "data_hex" (only for parts up to 64 KiB)}]}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  std::filesystem::path cert_;
  std::filesystem::path log_;
  ChildProcess server_;
  int port_ = 0;
};

// Writes a handler script into dir and returns its path.
std::filesystem::path write_handler(const TempDir& dir, std::string_view source, std::string_view name = "handler.py");

}  // namespace pelko::testing

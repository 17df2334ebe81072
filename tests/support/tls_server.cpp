/*
 * Runs a throwaway HTTPS server as a python3 child and reads back what it was asked. The
 * constructor gathers a fresh certificate, the embedded script and an empty request log in one
 * temporary folder, starts the child and waits for it to report its port there. The child logs a
 * request before the handler answers it, so a request whose reply has arrived is already in the
 * log. The destructor stops the child before the folder is removed.
 */
#include "tls_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pelko::testing {
namespace {

// A body over the 64 MiB limit is still read to its end, so the client can finish sending, but it
// becomes None and has no parts. In a multipart body a chunk starts with the line break after its
// boundary and ends with the one before the next; chunk[2:] and data[:-2] cut these off. A reply
// of two values gets empty headers. The lock keeps the log lines of parallel requests whole. The
// port file is renamed into place after the socket listens, so a port that can be read is complete
// and already takes connections.
constexpr std::string_view kServerScript = R"PY(
import http.server, json, os, re, socketserver, ssl, sys, threading

cert, key, handler_file, port_file, log_file = sys.argv[1:6]
scope = {}
exec(compile(open(handler_file).read(), handler_file, "exec"), scope)
handle = scope["handle"]
log_lock = threading.Lock()
KEEP_LIMIT = 64 * 1024 * 1024

def disposition_params(value):
    params = {}
    for m in re.finditer(r';\s*([^=;\s]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^;]*)', value):
        name, raw, quoted = m.group(1).lower(), m.group(2), m.group(3)
        if quoted is not None:
            raw = re.sub(r'\\(.)', r'\1', quoted)
        # curl writes quotes and line breaks of names percent-encoded, as browsers do.
        for code, char in (("%22", '"'), ("%0D", "\r"), ("%0A", "\n")):
            raw = raw.replace(code, char)
        params[name] = raw
    return params

def multipart_parts(content_type, body):
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m or body is None:
        return []
    parts = []
    for chunk in body.split(b"--" + m.group(1).encode())[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        params = disposition_params(headers.get("content-disposition", ""))
        parts.append({"name": params.get("name"), "filename": params.get("filename"),
                      "content_type": headers.get("content-type"), "data": data[:-2]})
    return parts

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def serve(self):
        size = int(self.headers.get("Content-Length") or 0)
        body, left = (bytearray() if size <= KEEP_LIMIT else None), size
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            left -= len(piece)
            if body is not None:
                body += piece
        body = bytes(body) if body is not None else None
        request = {"method": self.command, "path": self.path,
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": body, "body_size": size,
                   "parts": multipart_parts(self.headers.get("Content-Type"), body)}
        entry = {k: request[k] for k in ("method", "path", "headers", "body_size")}
        entry["parts"] = [{"name": p["name"], "filename": p["filename"], "content_type": p["content_type"],
                           "size": len(p["data"]),
                           **({"data_hex": p["data"].hex()} if len(p["data"]) <= 65536 else {})}
                          for p in request["parts"]]
        with log_lock, open(log_file, "a") as log:
            log.write(json.dumps(entry) + "\n")
        reply = handle(request)
        status, payload, headers = (reply + ({},))[:3] if len(reply) == 2 else reply
        if isinstance(payload, str):
            payload = payload.encode()
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = serve

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A file that could not be opened ends here too, since a failed stream stays failed through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The child reads the handler file once, as it starts; a later change to the file has no effect on
// a running server.
TlsServer::TlsServer(const std::filesystem::path& handler_file) {
  cert_ = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  int code = -1;
  // The alternative name holds the IP because clients match the address in the URL against it.
  // CA:TRUE lets the self-signed certificate act as its own trust anchor in a CA bundle, and
  // -nodes leaves the key without a passphrase, which the child could not type.
  run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext", "basicConstraints=critical,CA:TRUE"},
              &code);
  if (code != 0) throw std::runtime_error("openssl could not make a certificate");
  const auto script = dir_ / "tls_server.py";
  write_file(script, kServerScript);
  log_ = dir_ / "requests.jsonl";
  write_file(log_, "");
  const auto port_file = dir_ / "port";
  server_ = ChildProcess({"python3", script.string(), cert_.string(), key.string(), handler_file.string(),
                          port_file.string(), log_.string()});
  // At most 1000 tries 10 ms apart, about ten seconds. A child that has exited, for example over a
  // handler that does not compile, ends the wait at once.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port_)) {
      // Zero means not started yet, both to the loop and to the check after it, so a failed read
      // has to leave exactly that.
      port_ = 0;
      if (!server_.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port_ == 0) throw std::runtime_error("the local TLS server did not start");
}

TlsServer::~TlsServer() { server_.stop(); }

std::string TlsServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TlsServer::url(std::string_view path) const { return "https://" + host() + std::string(path); }

// The 1 replaces a value that is already set. The setting belongs to the whole process and
// outlives this object.
void TlsServer::trust_in_curl() const { ::setenv("CURL_CA_BUNDLE", cert_.c_str(), 1); }

std::vector<nlohmann::json> TlsServer::requests() const {
  // The log is read from its beginning on each call, so the result also holds the entries of
  // earlier calls.
  std::ifstream in(log_);
  std::vector<nlohmann::json> entries;
  // The server may be writing a line as we read: only lines that are whole count.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    // getline meets the end of the file only on a last line without its line break: two whole
    // lines and a half give two entries.
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

// A file of the same name in dir is replaced, so two handlers kept in one folder need different
// names.
std::filesystem::path write_handler(const TempDir& dir, std::string_view source, std::string_view name) {
  const auto path = dir / std::string(name);
  write_file(path, source);
  return path;
}

}  // namespace pelko::testing

// The owners of listening sockets come from the kernel's socket tables of this thread's network:
// each line of /proc/thread-self/net/tcp and tcp6 names a socket's local address, its state and
// the user id of its owner.
#include "platform/sockets.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

constexpr std::string_view kListen = "0A";

enum class Reach { None, Exact, Wildcard };

// The table prints an address as 32-bit words in the machine's own byte order, so the bytes of
// each parsed word, as they lie in memory, are the address's bytes in network order.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    std::uint32_t word = 0;
    const auto [end, error] = std::from_chars(hex.data() + at, hex.data() + at + 8, word, 16);
    if (error != std::errc() || end != hex.data() + at + 8) return std::nullopt;
    std::array<std::uint8_t, 4> part{};
    std::memcpy(part.data(), &word, sizeof word);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// Whether a socket bound to `bytes` takes connections made to 127.0.0.1.
Reach reach_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 4> kAny{0, 0, 0, 0};
  std::array<std::uint8_t, 4> v4{};
  if (bytes.size() == 4) {
    std::copy(bytes.begin(), bytes.end(), v4.begin());
  } else {
    // IPv6: any address, or an IPv4 address written as ::ffff:a.b.c.d.
    const bool zero_prefix = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; });
    if (zero_prefix && std::all_of(bytes.begin() + 10, bytes.end(), [](auto b) { return b == 0; })) return Reach::Wildcard;
    if (!zero_prefix || bytes[10] != 0xff || bytes[11] != 0xff) return Reach::None;
    std::copy(bytes.begin() + 12, bytes.end(), v4.begin());
  }
  if (v4 == kLoopback) return Reach::Exact;
  if (v4 == kAny) return Reach::Wildcard;
  return Reach::None;
}

struct Listener {
  Reach reach = Reach::None;
  unsigned uid = 0;
};

// The listeners on `port` that take connections to 127.0.0.1, from one table; false when the
// table cannot be read.
bool read_table(const char* path, std::uint16_t port, std::vector<Listener>& found) {
  std::ifstream table(path);
  if (!table) return false;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const auto colon = local.find(':');
    if (state != kListen || colon == std::string::npos) continue;
    unsigned local_port = 0;
    const std::string_view port_hex = std::string_view(local).substr(colon + 1);
    const auto [end, error] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16);
    if (error != std::errc() || end != port_hex.data() + port_hex.size() || local_port != port) continue;
    const auto bytes = address_bytes(std::string_view(local).substr(0, colon));
    if (!bytes) continue;
    if (const Reach reach = reach_of(*bytes); reach != Reach::None) found.push_back({reach, uid});
  }
  return true;
}

}  // namespace

PortHolder loopback_port_holder(std::uint16_t port) {
  std::vector<Listener> found;
  // Without IPv6 the system has no tcp6 table; without the tcp table nothing can be told.
  if (!read_table("/proc/thread-self/net/tcp", port, found)) return PortHolder::Unknown;
  (void)read_table("/proc/thread-self/net/tcp6", port, found);
  const bool exact = std::any_of(found.begin(), found.end(), [](const Listener& l) { return l.reach == Reach::Exact; });
  const Reach taking = exact ? Reach::Exact : Reach::Wildcard;
  bool any = false;
  for (const auto& listener : found) {
    if (listener.reach != taking) continue;
    if (listener.uid != ::getuid()) return PortHolder::AnotherUser;
    any = true;
  }
  return any ? PortHolder::ThisUser : PortHolder::Nobody;
}

}  // namespace pelko::platform

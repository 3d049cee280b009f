// The text side of Tor's control protocol, apart from any connection: reading numbered replies
// line by line, Tor's keyword-argument tokenizer, bootstrap reports, control endpoints, the
// ADD_ONION command and the SAFECOOKIE hashes. Everything here is plain functions over texts, so
// it can be fed arbitrary input.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "identity/onion_key.h"

namespace quenda::tunnel::tor {

// One reply: its three-digit status and, per reply line, the text after the status and the
// separator. A data block is part of the line that announced it.
struct Reply {
  int status = 0;
  std::vector<std::string> lines;
};

// A reply whose status is not 2xx: "tor control replied <status> <lines joined by spaces>".
class ControlError : public std::runtime_error {
 public:
  ControlError(int status, std::string message);
  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

 private:
  int status_;
  std::string message_;
};

// At most this many lines make one reply (a data block counts as one line).
inline constexpr std::size_t reply_line_limit = 4096;
// A line longer than this, or a reply larger than reply_byte_limit, ends the connection: the
// reader keeps no unbounded buffer for whoever listens on the control port.
inline constexpr std::size_t line_byte_limit = 64 * 1024;
inline constexpr std::size_t reply_byte_limit = 1024 * 1024;

// Assembles replies from the lines of the stream (without their line end). A malformed line
// throws std::runtime_error; the reader is then unusable, as is the connection it serves.
class ReplyReader {
 public:
  // The reply this line completes, if it does.
  std::optional<Reply> feed(std::string_view line);

 private:
  Reply reply_;
  bool started_ = false;
  bool in_data_ = false;
  bool data_first_ = false;
  std::size_t bytes_ = 0;
};

// Tor's argument tokenizer: positional words in order, keyword arguments by keyword (the last
// of a repeated keyword wins).
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> keywords;

  // The value of `keyword`, empty when absent.
  std::string keyword(const std::string& keyword) const;
};
Arguments parse_arguments(std::string_view text);

// One bootstrap report of Tor.
struct Bootstrap {
  int progress = 0;  // 0 to 100
  std::string tag;
  std::string summary;
  std::string warning;  // only for severity WARN or ERR
  bool operator==(const Bootstrap&) const = default;
};
// The argument part of a bootstrap status line ("NOTICE BOOTSTRAP PROGRESS=…"), nullopt when
// it is not one.
std::optional<Bootstrap> parse_bootstrap(std::string_view text);

// Where a control port is: a TCP address (the text unchanged) or a local socket path.
struct Endpoint {
  enum class Family { tcp, unix_socket } family = Family::tcp;
  std::string address;
};
// Accepts "unix:" and an absolute path, or a loopback IP literal and a port from 1 to 65535;
// anything else throws std::runtime_error saying why.
Endpoint split_endpoint(std::string_view endpoint);

// The control address that Tor wrote into its control-port file: the first line whose trimmed
// text is PORT= and a loopback IP with a port. Local sockets and host names are skipped.
std::optional<std::string> control_port_address(std::string_view file);

// The inputs of one ADD_ONION command.
struct OnionRequest {
  const identity::OnionKey* key = nullptr;
  int virtual_port = 0;
  std::string target;  // host:port
  bool non_anonymous = false;
  std::vector<std::string> client_keys;
};
// The ADD_ONION command line. It holds the onion key's secret: it goes to Tor and nowhere else.
// Bad input throws std::runtime_error before anything is built.
std::string onion_command(const OnionRequest& request);

// Throws "client authorization key must be a base32 x25519 public key" unless `key`, upper-cased,
// is the unpadded base32 text of 32 bytes.
void validate_client_auth_key(std::string_view key);

// The two SAFECOOKIE hashes: HMAC-SHA256 over cookie, client nonce and server nonce.
using Hash = std::array<std::uint8_t, 32>;
Hash server_to_controller_hash(std::span<const std::uint8_t> cookie,
                               std::span<const std::uint8_t> client_nonce,
                               std::span<const std::uint8_t> server_nonce);
Hash controller_to_server_hash(std::span<const std::uint8_t> cookie,
                               std::span<const std::uint8_t> client_nonce,
                               std::span<const std::uint8_t> server_nonce);

// `text` in double quotes with special characters escaped, as error texts show outside input.
std::string quoted(std::string_view text);

}  // namespace quenda::tunnel::tor

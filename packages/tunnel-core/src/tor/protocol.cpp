/*
 * Turns control-protocol text into values and back without any I/O. The reply reader takes one
 * line per call, keeps its state between calls and resets itself when a reply is complete; the
 * other functions hold no state. Bootstrap reports are read through the argument tokenizer, and
 * endpoints and onion targets share one host and port splitter, with further checks by the caller.
 * Malformed reply lines and unusable settings end in a runtime_error, while bootstrap and
 * control-port parsing answer nullopt for text that does not fit.
 */
#include "tor/protocol.h"

#include <arpa/inet.h>
#include <nettle/hmac.h>

#include <cstring>

#include "identity/encoding.h"

namespace quenda::tunnel::tor {
namespace {

using std::runtime_error;

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += separator;
    joined += lines[i];
  }
  return joined;
}

// Borrows the escaping of quoted() and swaps the outer double quotes for single ones, so a tab
// shows as '\t'. The single quote has its own case because quoted() leaves it bare.
std::string quoted_byte(char c) {
  if (c == '\'') return "'\\''";
  std::string inner = quoted(std::string_view(&c, 1));
  return "'" + inner.substr(1, inner.size() - 2) + "'";
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host and port of "host:port" or "[v6 host]:port"; nullopt when the text is neither.
struct HostPort {
  std::string host;
  std::string port;
};
// Splits at the last colon, since an IPv6 host has colons of its own. Such a host must be in
// brackets: ::1:80 is refused, [::1]:80 gives ::1 and 80. Host and port may still be empty or
// meaningless here; split_endpoint checks them afterwards.
std::optional<HostPort> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

bool loopback_literal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool valid_port(std::string_view port) {
  // With digits only and at most five of them, stoi sees 99999 at the most and cannot throw.
  if (!all_digits(port) || port.size() > 5) return false;
  int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

// Decodes one raw token piece: quotes toggle and vanish; inside them a backslash takes the next
// character literally, with \n, \r and \t standing for their control characters.
std::string decode_token(std::string_view raw) {
  std::string decoded;
  bool quoting = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      quoting = !quoting;
    } else if (quoting && c == '\\' && i + 1 < raw.size()) {
      char next = raw[++i];
      decoded += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

// The HMAC key is the label of the direction; the cookie is part of the message. Three updates
// give the same hash as one over the joined bytes, so their order is part of the result.
Hash safe_cookie_hash(std::string_view key, std::span<const std::uint8_t> cookie,
                      std::span<const std::uint8_t> client_nonce,
                      std::span<const std::uint8_t> server_nonce) {
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&context, cookie.size(), cookie.data());
  hmac_sha256_update(&context, client_nonce.size(), client_nonce.data());
  hmac_sha256_update(&context, server_nonce.size(), server_nonce.data());
  Hash hash{};
  hmac_sha256_digest(&context, hash.size(), hash.data());
  // The context holds the keyed state, which together with the nonces gives the hash away.
  identity::wipe({reinterpret_cast<std::uint8_t*>(&context), sizeof context});
  return hash;
}

}  // namespace

// The base class is built first, so message is still whole when the error text is composed and is
// moved into message_ only afterwards.
ControlError::ControlError(int status, std::string message)
    : std::runtime_error("tor control replied " + std::to_string(status) + " " + message),
      status_(status),
      message_(std::move(message)) {}

std::optional<Reply> ReplyReader::feed(std::string_view line) {
  // The extra byte stands for the line end already removed, so an endless run of empty data lines
  // reaches the limit too.
  bytes_ += line.size() + 1;
  if (bytes_ > reply_byte_limit) throw runtime_error("tor control reply is too long");
  if (in_data_) {
    if (line == ".") {
      // The lone dot closes the data block, not the reply, which goes on until a line with a space
      // separator.
      in_data_ = false;
      return std::nullopt;
    }
    // Inside a data block a leading dot is doubled to tell it from the terminator, so ..foo is
    // read as .foo.
    if (line.starts_with("..")) line.remove_prefix(1);
    // Data is appended to the line that announced it, with a newline between data lines but none
    // before the first: 250+x= followed by a and b yields x=a\nb.
    std::string& text = reply_.lines.back();
    if (!data_first_) text += '\n';
    data_first_ = false;
    text += line;
    return std::nullopt;
  }
  // Three digits and a separator are the minimum; the text after them may be empty.
  if (line.size() < 4) throw runtime_error("truncated tor control line " + quoted(line));
  std::string_view code = line.substr(0, 3);
  if (!all_digits(code) || code[0] == '0') {
    throw runtime_error("invalid tor control status " + quoted(code));
  }
  int status = std::stoi(std::string(code));
  if (!started_) {
    reply_.status = status;
    started_ = true;
  } else if (status != reply_.status) {
    throw runtime_error("tor control status changed from " + std::to_string(reply_.status) +
                        " to " + std::to_string(status));
  }
  if (reply_.lines.size() >= reply_line_limit) throw runtime_error("tor control reply is too long");
  char separator = line[3];
  reply_.lines.emplace_back(line.substr(4));
  switch (separator) {
    case ' ': {
      // The reply is moved out before the reader is replaced by a fresh one. That clears the
      // status, the flags and the byte count, so the next line begins a new reply with the full
      // limits.
      Reply done = std::move(reply_);
      *this = ReplyReader();
      return done;
    }
    case '-':
      return std::nullopt;
    case '+':
      in_data_ = true;
      data_first_ = true;
      return std::nullopt;
    default:
      throw runtime_error("invalid tor control separator " + quoted_byte(separator));
  }
}

std::string Arguments::keyword(const std::string& keyword) const {
  auto found = keywords.find(keyword);
  return found == keywords.end() ? std::string() : found->second;
}

// Finds the end of each token first and decodes it second, so this scan and decode_token must
// agree on quotes and backslashes. SUMMARY="Loading relays" stays one token because its space is
// inside quotes.
Arguments parse_arguments(std::string_view text) {
  Arguments arguments;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t start = at;
    bool quoting = false;
    while (at < text.size() && (quoting || text[at] != ' ')) {
      if (text[at] == '"') {
        quoting = !quoting;
      } else if (quoting && text[at] == '\\' && at + 1 < text.size()) {
        // Steps over the escaped character as well, so an escaped quote does not end the quoted
        // part.
        ++at;
      }
      ++at;
    }
    std::string_view raw = text.substr(start, at - start);
    auto equals = raw.find('=');
    // The first equals sign splits the token, and the value may contain more of them. With nothing
    // before the sign, or a quote before it, the token is positional: "a=b" in quotes stays one
    // word.
    if (equals != std::string_view::npos && equals > 0 &&
        raw.substr(0, equals).find('"') == std::string_view::npos) {
      arguments.keywords[std::string(raw.substr(0, equals))] = decode_token(raw.substr(equals + 1));
    } else {
      arguments.positional.push_back(decode_token(raw));
    }
  }
  return arguments;
}

std::optional<Bootstrap> parse_bootstrap(std::string_view text) {
  Arguments arguments = parse_arguments(text);
  if (arguments.positional.size() < 2 || arguments.positional[1] != "BOOTSTRAP") {
    return std::nullopt;
  }
  std::string progress = arguments.keyword("PROGRESS");
  // A missing PROGRESS is an empty string and fails all_digits. Three digits at most keep stoi in
  // range; 101 to 999 are refused just below.
  if (!all_digits(progress) || progress.size() > 3) return std::nullopt;
  Bootstrap report;
  report.progress = std::stoi(progress);
  if (report.progress > 100) return std::nullopt;
  report.tag = arguments.keyword("TAG");
  report.summary = arguments.keyword("SUMMARY");
  const std::string& severity = arguments.positional[0];
  if (severity == "WARN" || severity == "ERR") {
    report.warning = arguments.keyword("WARNING");
    if (report.warning.empty()) report.warning = arguments.keyword("REASON");
  }
  return report;
}

// A socket path is returned without its prefix, a TCP endpoint as given, brackets included. Shape,
// host and port are checked in that order, and the error tells the first that fails.
Endpoint split_endpoint(std::string_view endpoint) {
  if (endpoint.starts_with("unix:")) {
    std::string_view path = endpoint.substr(5);
    if (!path.starts_with("/")) {
      throw runtime_error("unix endpoint " + quoted(endpoint) + " must be an absolute path");
    }
    return {Endpoint::Family::unix_socket, std::string(path)};
  }
  auto parts = split_host_port(endpoint);
  if (!parts) {
    throw runtime_error("endpoint " + quoted(endpoint) + " must be host:port: missing port in " +
                        quoted(endpoint));
  }
  if (!loopback_literal(parts->host)) {
    throw runtime_error("endpoint " + quoted(endpoint) + " must be a loopback address");
  }
  if (!valid_port(parts->port)) {
    throw runtime_error("endpoint " + quoted(endpoint) + " has an invalid port");
  }
  return {Endpoint::Family::tcp, std::string(endpoint)};
}

std::optional<std::string> control_port_address(std::string_view file) {
  while (!file.empty()) {
    auto end = file.find('\n');
    std::string_view line = file.substr(0, end);
    // Advances before any continue is reached, which is what ends the loop; a last line without a
    // newline leaves the rest empty.
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    auto first = line.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1);
    if (!line.starts_with("PORT=")) continue;
    std::string_view address = line.substr(5);
    try {
      // A unix: endpoint with an absolute path does not throw, so the family has to be tested to
      // skip it.
      if (split_endpoint(address).family == Endpoint::Family::tcp) return std::string(address);
    } catch (const std::runtime_error&) {
      // Not a loopback TCP address: Tor may list other ports before the one we can use.
    }
  }
  return std::nullopt;
}

// The upper-case copy serves the check alone; onion_command sends the key as it was given. 32
// bytes are 256 bits, which take 52 base32 characters.
void validate_client_auth_key(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto decoded = identity::decode_base32(upper);
  // Every 32-byte string is an X25519 public key (the curve's u-coordinate); only the length is
  // to be checked.
  if (!decoded || decoded->size() != 32) {
    throw runtime_error("client authorization key must be a base32 x25519 public key");
  }
}

std::string onion_command(const OnionRequest& request) {
  if (request.key == nullptr) throw runtime_error("onion key is required");
  if (request.virtual_port < 1 || request.virtual_port > 65535) {
    throw runtime_error("onion virtual port is out of range");
  }
  // A space or line end in the target would start another argument or another command, and the
  // comma already separates the virtual port from the target.
  if (!split_host_port(request.target) ||
      request.target.find_first_of(" ,\r\n") != std::string::npos) {
    throw runtime_error("onion target must be host:port");
  }
  for (const auto& key : request.client_keys) validate_client_auth_key(key);
  std::vector<std::string> flags;
  if (request.non_anonymous) flags.emplace_back("NonAnonymous");
  if (!request.client_keys.empty()) flags.emplace_back("V3Auth");
  std::string command = "ADD_ONION ED25519-V3:" + request.key->tor_blob();
  if (!flags.empty()) command += " Flags=" + join(flags, ",");
  command += " Port=" + std::to_string(request.virtual_port) + "," + request.target;
  for (const auto& key : request.client_keys) command += " ClientAuthV3=" + key;
  return command;
}

// Each direction has its own label, so a hash made for one does not serve as the answer for the
// other.
Hash server_to_controller_hash(std::span<const std::uint8_t> cookie,
                               std::span<const std::uint8_t> client_nonce,
                               std::span<const std::uint8_t> server_nonce) {
  return safe_cookie_hash("Tor safe cookie authentication server-to-controller hash", cookie,
                          client_nonce, server_nonce);
}

Hash controller_to_server_hash(std::span<const std::uint8_t> cookie,
                               std::span<const std::uint8_t> client_nonce,
                               std::span<const std::uint8_t> server_nonce) {
  return safe_cookie_hash("Tor safe cookie authentication controller-to-server hash", cookie,
                          client_nonce, server_nonce);
}

std::string quoted(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  // The byte must be unsigned: a negative char would pass the below-0x20 test and index digits out
  // of range. Non-ASCII text is escaped byte by byte, so 0xc3 becomes \xc3.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace quenda::tunnel::tor

/*
 * Builds requests and WebSocket frames as plain strings, and cuts replies and frames back out of a
 * byte stream that arrives in arbitrary pieces. Bytes read past the end of a reply land in
 * Reply::rest. A caller hands them on as `pending` to read_payload or echo_through, so frames that
 * came with the 101 are not lost. `pending` also carries a half-received frame from one call to
 * the next, so one stream needs one such string for its whole life. Waits are measured against a
 * deadline fixed at the start of the call.
 */
#include "phone/http.h"

#include <gnutls/crypto.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace quenda::tunnel::testing::phone {

namespace beast = boost::beast;
namespace http = beast::http;

// The first match in order of arrival wins. A header with an empty value and a missing one both
// give "", and has() tells them apart.
std::string Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

bool Reply::has(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return true;
  }
  return false;
}

std::optional<Reply> read_reply(Phone& phone, std::int64_t stream, bool head,
                                std::chrono::milliseconds limit) {
  ByteSource source{
      [&](std::size_t most, std::chrono::milliseconds left) {
        return phone.read_some(stream, most, left);
      },
      [&] {
        // Asked after a read that gave nothing, so 1 ms is enough to look at the state. A reset
        // counts as an end just as a fin does.
        auto end = phone.wait_stream_end(stream, 1ms);
        return end.fin || end.reset.has_value();
      }};
  return read_reply(source, head, limit);
}

std::optional<Reply> read_reply(const ByteSource& source, bool head,
                                std::chrono::milliseconds limit) {
  http::response_parser<http::string_body> parser;
  // Beast stops a response body at 8 MiB unless told otherwise; this raises the limit to 64 MiB.
  parser.body_limit(64 << 20);
  // A reply to HEAD may announce a Content-Length with no body behind it. With skip the parser is
  // done after the header instead of waiting for those bytes until the limit.
  if (head) parser.skip(true);
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    beast::error_code failure;
    // One put() may stop after the header and leave the body for the next, hence the loop. The
    // is_done() test keeps bytes that follow the reply out of the parser.
    while (!pending.empty() && !parser.is_done()) {
      auto used = parser.put(boost::asio::buffer(pending), failure);
      // What the parser did not consume, such as half a header line, stays and is offered again
      // together with the next bytes.
      pending.erase(0, used);
      // Not an error: the parser wants a longer piece, so the code goes on to read one.
      if (failure == http::error::need_more) {
        failure = {};
        break;
      }
      if (failure) return std::nullopt;
      if (used == 0) break;
    }
    if (parser.is_done()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::string part = source.read_some(1 << 20, left);
    if (part.empty()) {
      if (source.ended()) {
        // A reply with neither a length nor chunks ends where the stream ends, and put_eof
        // completes it. One that announced its length and was cut short gives nullopt.
        if (parser.is_header_done() && !parser.get().has_content_length() &&
            !parser.get().chunked()) {
          parser.put_eof(failure);
          if (!failure) break;
        }
        return std::nullopt;
      }
      continue;
    }
    pending += part;
  }
  Reply reply;
  auto& message = parser.get();
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = message.body();
  // After a 101 the parser is done at the blank line, so these are the first WebSocket frames.
  reply.rest = std::move(pending);
  return reply;
}

std::optional<Reply> exchange(Phone& phone, std::int64_t stream, const std::string& request,
                              bool head, std::chrono::milliseconds limit) {
  phone.send(stream, request);
  return read_reply(phone, stream, head, limit);
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: desktop\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST without a body still says "Content-Length: 0"; a GET without one says nothing.
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

std::string encode_frame(const Frame& frame, bool masked) {
  std::string out;
  // A final binary frame gives 0x80 | 2 = 0x82.
  out.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | (frame.opcode & 0x0f)));
  std::uint64_t size = frame.payload.size();
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Lengths up to 125 fit the second byte. 300 is written as 126, 0x01, 0x2c; 65536, the size
  // echo_through sends, no longer fits two bytes and takes 127 and eight bytes, highest first.
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  if (!masked) return out + frame.payload;
  std::uint8_t key[4];
  ::gnutls_rnd(GNUTLS_RND_NONCE, key, sizeof key);
  out.append(reinterpret_cast<const char*>(key), 4);
  std::string payload = frame.payload;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(key[i % 4]);
  return out + payload;
}

// Stops at the first incomplete frame and leaves it in `bytes` from its header on. A masked frame
// of 5 payload bytes takes 2 + 4 + 5 = 11 bytes: with 10 of them here nothing is cut, and the next
// call starts again at the header.
std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  for (;;) {
    if (bytes.size() - at < 2) break;
    // Read as unsigned, since a negative char would spread its sign bits over the size built
    // below.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t size = byte(1) & 0x7f;
    std::size_t header = 2;
    if (size == 126) {
      if (bytes.size() - at < 4) break;
      size = (std::uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (size == 127) {
      if (bytes.size() - at < 10) break;
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | byte(2 + i);
      header = 10;
    }
    std::size_t key_at = header;
    if (masked) header += 4;
    if (bytes.size() - at < header + size) break;
    frame.payload = bytes.substr(at + header, size);
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        frame.payload[i] ^= static_cast<char>(byte(key_at + i % 4));
      }
    }
    frames.push_back(std::move(frame));
    at += header + size;
  }
  bytes.erase(0, at);
  return frames;
}

std::string read_payload(Phone& phone, std::int64_t stream, std::string& pending, std::size_t count,
                         std::chrono::milliseconds limit) {
  std::string payload;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Frames already in `pending` count before anything is read. Whole frames are added, so the
    // result may be longer than `count`.
    for (auto& frame : take_frames(pending)) payload += frame.payload;
    if (payload.size() >= count) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string part = phone.read_some(stream, 1 << 20, left);
    if (part.empty()) {
      auto end = phone.wait_stream_end(stream, 1ms);
      if (end.fin || end.reset) break;
      continue;
    }
    pending += part;
  }
  return payload;
}

std::string echo_through(Phone& phone, std::int64_t stream, std::string& pending,
                         const std::string& bytes, std::chrono::milliseconds limit) {
  constexpr std::size_t frame_size = 64 * 1024;
  // The echo is read while sending, as a phone reads its terminal while typing: this side grants
  // the desktop more window only as it reads, so an echo left unread fills the path's windows
  // (some tens of MiB) and the sending then waits for room that never comes.
  std::string payload;
  auto take_echo = [&] {
    pending += phone.read_some(stream, 1 << 20, std::chrono::milliseconds(0));
    for (auto& frame : take_frames(pending)) payload += frame.payload;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t at = 0; at < bytes.size(); at += frame_size) {
    // Waits until at most 2 MiB are unacknowledged, and takes the echo after each 5 ms without
    // room. When the deadline passes here, the echo so far is returned, shorter than `bytes`.
    while (!phone.wait_send_room(stream, 2 << 20, std::chrono::milliseconds(5))) {
      take_echo();
      if (std::chrono::steady_clock::now() >= deadline) return payload;
    }
    phone.send(stream, encode_frame({2, true, bytes.substr(at, frame_size)}, true));
    take_echo();
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // `pending` may hold the start of a frame that take_echo could not finish; read_payload
  // continues from it.
  if (payload.size() < bytes.size() && left.count() > 0) {
    payload += read_payload(phone, stream, pending, bytes.size() - payload.size(), left);
  }
  return payload;
}

}  // namespace quenda::tunnel::testing::phone

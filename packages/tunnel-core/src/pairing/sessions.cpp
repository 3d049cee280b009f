/*
 * Keeps short-lived pairing sessions in a map under one mutex and derives the approval code for a
 * phone key. begin filters the candidates, draws the secret and the pair id, encodes the code text
 * and stores the session only once all that has succeeded. verify and consume share check_locked
 * and differ only in whether success marks the session used. Expired sessions stay in the map
 * until a later begin sweeps them, so the other methods test the expiry themselves.
 */
#include "pairing/sessions.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <set>

namespace quenda::tunnel::pairing {

namespace {

constexpr int pair_id_attempts = 8;

// With keep set, the raw bytes move to the caller for later comparison; otherwise they are wiped
// once the text is made.
std::string random_text(const identity::RandomSource& random, std::size_t size,
                        identity::Bytes* keep = nullptr) {
  identity::Bytes bytes(size);
  random(bytes);
  std::string text = identity::base64url(bytes);
  if (keep != nullptr) {
    *keep = std::move(bytes);
  } else {
    identity::wipe(bytes);
  }
  return text;
}

// Rounds down, so the expiry written into the code can lie up to a second before the session's
// own: 100.9 s becomes 100.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string approval_code(std::string_view pair_id, const identity::PublicKey& phone_key) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, approval_label.size(),
                reinterpret_cast<const std::uint8_t*>(approval_label.data()));
  sha256_update(&context, pair_id.size(), reinterpret_cast<const std::uint8_t*>(pair_id.data()));
  const std::uint8_t zero = 0;
  sha256_update(&context, 1, &zero);
  sha256_update(&context, phone_key.size(), phone_key.data());
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  std::uint32_t number = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                         (std::uint32_t{digest[2]} << 8) | digest[3];
  char text[8];
  // Leading zeros are kept: digest bytes 00 01 86 a5 give 100005, whose remainder 5 is printed as
  // 0005.
  std::snprintf(text, sizeof text, "%04u", number % 10000);
  return text;
}

Sessions::Sessions(Clock clock, identity::RandomSource random)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      random_(random ? std::move(random) : identity::RandomSource(identity::os_random)) {}

BegunSession Sessions::begin(std::chrono::nanoseconds validity, Payload payload) {
  if (validity < std::chrono::nanoseconds(1) || validity > longest_validity) {
    throw PairingError("payload_invalid", "A validade da sessão de pareamento é inválida.");
  }
  // Order is kept and repeats are judged by a alone, so a second entry with the same a goes even
  // if its t differs.
  std::vector<Candidate> usable;
  std::set<std::string> kept;
  for (auto& candidate : payload.c) {
    if (usable.size() == candidate_limit) break;
    if (valid_candidate(candidate.t, candidate.a) && kept.insert(candidate.a).second) {
      usable.push_back(std::move(candidate));
    }
  }
  payload.c = std::move(usable);

  std::lock_guard lock(mutex_);
  auto now = clock_();
  // A session outlives its expiry by 600 s so that a late phone hears pair_expired, not
  // pair_unknown: one that expired at 12:00 goes with the first begin after 12:10.
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.expires_at + longest_validity < now;
  });

  Session session;
  try {
    payload.s = random_text(random_, 32, &session.secret);
  } catch (const std::exception& error) {
    throw PairingError("pair_internal", "Não foi possível criar o segredo de pareamento.",
                       error.what());
  }
  std::string pair_id;
  // An id already in the map is drawn again, up to eight draws in all; with a duplicate, the
  // emplace below would store nothing.
  for (int attempt = 0; attempt < pair_id_attempts && pair_id.empty(); ++attempt) {
    std::string candidate;
    try {
      candidate = "p_" + random_text(random_, 8);
    } catch (const std::exception& error) {
      throw PairingError("pair_internal", "Não foi possível criar a sessão de pareamento.",
                         error.what());
    }
    if (!sessions_.contains(candidate)) pair_id = std::move(candidate);
  }
  if (pair_id.empty()) {
    throw PairingError("pair_internal", "Não foi possível criar uma sessão de pareamento única.");
  }
  session.expires_at =
      now + std::chrono::duration_cast<std::chrono::system_clock::duration>(validity);
  payload.v = 2;
  payload.e = unix_seconds(session.expires_at);
  payload.pid = pair_id;

  std::string code;
  // Each pass succeeds, throws or drops the last candidate, so the loop ends. The earliest
  // candidates survive longest, and a throw leaves no session behind.
  for (;;) {
    try {
      code = encode(payload);
      break;
    } catch (const PairingError& error) {
      if (error.cause() != too_long_cause || payload.c.empty()) throw;
      payload.c.pop_back();
    }
  }
  session.desktop = payload.d;
  BegunSession begun{pair_id, std::move(code), session.expires_at};
  sessions_.emplace(std::move(pair_id), std::move(session));
  return begun;
}

void Sessions::cancel(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(pair_id);
  if (found == sessions_.end()) {
    throw PairingError("pair_unknown", "O pareamento já não está ativo.");
  }
  sessions_.erase(found);
}

SessionInfo Sessions::check_locked(std::string_view pair_id, std::string_view secret,
                                   bool consume) {
  // Text that does not decode counts as a wrong secret further down, provided the session is still
  // open.
  auto decoded = identity::decode_base64url(secret);
  auto found = sessions_.find(pair_id);
  if (found == sessions_.end()) {
    throw PairingError("pair_unknown", "O pareamento foi cancelado no computador.");
  }
  Session& session = found->second;
  // Use is tested before expiry, so a used code is reported as used even after its time has run
  // out.
  if (session.consumed) {
    throw PairingError("pair_consumed", "Este código de pareamento já foi usado.");
  }
  if (!(clock_() < session.expires_at)) {
    throw PairingError("pair_expired", "Este código de pareamento expirou.");
  }
  const char* mismatch = "O segredo de pareamento não confere.";
  // After ten wrong secrets even the right one is refused, with the same error, and the count
  // stops rising.
  if (session.failures >= failure_lock) throw PairingError("pair_secret_mismatch", mismatch);
  bool equal = decoded && identity::equal_in_constant_time(*decoded, session.secret);
  if (decoded) identity::wipe(*decoded);
  if (!equal) {
    ++session.failures;
    throw PairingError("pair_secret_mismatch", mismatch);
  }
  // The caller still holds the mutex, so no second phone can pass the consumed test before this is
  // set.
  if (consume) session.consumed = true;
  return {found->first, session.expires_at, session.desktop};
}

SessionInfo Sessions::verify(std::string_view pair_id, std::string_view secret) {
  std::lock_guard lock(mutex_);
  return check_locked(pair_id, secret, false);
}

SessionInfo Sessions::consume(std::string_view pair_id, std::string_view secret) {
  std::lock_guard lock(mutex_);
  return check_locked(pair_id, secret, true);
}

bool Sessions::pairing_active() {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  for (const auto& [id, session] : sessions_) {
    if (!session.consumed && now < session.expires_at && session.failures < failure_lock) {
      return true;
    }
  }
  return false;
}

}  // namespace quenda::tunnel::pairing

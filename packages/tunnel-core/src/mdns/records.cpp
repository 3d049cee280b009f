/*
 * Builds the mDNS messages that advertise this desktop and answers queries about it.
 * service_records derives the names and TXT strings from the public key; announcement and answer
 * then write them with a fresh Packer per message, for the addresses they are handed. answer works
 * in two steps: it gathers the wanted records as a set of Part bits, then writes that set and the
 * helpful extras in a fixed order. No state is kept between calls.
 */
#include "mdns/records.h"

#include "identity/identity.h"

namespace quenda::tunnel::mdns {

namespace {

using boost::asio::ip::address;

void add_address(Packer& packer, const std::string& host, std::uint16_t klass, std::uint32_t ttl,
                 const address& ip) {
  if (ip.is_v4()) {
    auto bytes = ip.to_v4().to_bytes();
    packer.address(host, klass, ttl, bytes);
  } else {
    auto bytes = ip.to_v6().to_bytes();
    packer.address(host, klass, ttl, bytes);
  }
}

// The records an answer can hold, in the order they are written.
enum Part : unsigned {
  enumeration_ptr = 1,
  service_ptr = 2,
  srv_record = 4,
  txt_record = 8,
  a_records = 16,
  aaaa_records = 32,
};

bool asks(const Question& question, Type type) {
  return question.type == static_cast<std::uint16_t>(type) ||
         question.type == static_cast<std::uint16_t>(Type::any);
}

// A known answer the querier already holds with at least half its lifetime left (RFC 6762
// section 7.1): the PTR is then left out.
bool already_known(const Message& query, const ServiceRecords& records) {
  // record_ttl / 2 is 60, so a known TTL of 60 leaves the PTR out and 59 does not.
  for (const auto& known : query.answers) {
    if (known.type == static_cast<std::uint16_t>(Type::ptr) &&
        same_name(known.name, service_name) && same_name(known.target, records.instance) &&
        known.ttl >= record_ttl / 2) {
      return true;
    }
  }
  return false;
}

}  // namespace

ServiceRecords service_records(std::span<const std::uint8_t> public_key, std::uint16_t port) {
  ServiceRecords records;
  std::string id = identity::derive_id(identity::Role::desktop, public_key);
  std::string fingerprint = identity::fingerprint(public_key);
  records.label = "quenda-" + fingerprint;
  // Both names must end in a dot, the form the packer takes and in which answer() compares them
  // with parsed questions.
  records.instance = records.label + "." + std::string(service_name);
  records.host = records.label + ".local.";
  records.text = {"v=1", "id=" + id, "fp=" + fingerprint};
  records.port = port;
  return records;
}

std::vector<std::uint8_t> announcement(const ServiceRecords& records,
                                       const std::vector<address>& addresses, bool goodbye) {
  Packer packer(0, flag_response | flag_authoritative);
  // Only the SRV, TXT and address records may carry the cache-flush bit. The service PTR is shared
  // with other desktops on the link, and a flush would drop their entries from caches.
  std::uint16_t unique = goodbye ? class_in : static_cast<std::uint16_t>(class_in | cache_flush);
  std::uint32_t shared_ttl = goodbye ? 0 : ptr_ttl;
  std::uint32_t ttl = goodbye ? 0 : record_ttl;
  packer.ptr(service_name, class_in, shared_ttl, records.instance);
  packer.srv(records.instance, unique, ttl, records.port, records.host);
  packer.txt(records.instance, unique, ttl, records.text);
  for (const auto& ip : addresses) add_address(packer, records.host, unique, ttl, ip);
  return packer.bytes();
}

std::optional<std::vector<std::uint8_t>> answer(const ServiceRecords& records,
                                                const std::vector<address>& addresses,
                                                const Message& query, bool legacy) {
  // Replying to responses would let responders set each other off.
  if (query.flags & flag_response) return std::nullopt;
  bool has_v4 = false;
  bool has_v6 = false;
  for (const auto& ip : addresses) (ip.is_v4() ? has_v4 : has_v6) = true;

  unsigned answers = 0;
  for (const auto& question : query.questions) {
    auto klass = static_cast<std::uint16_t>(question.klass & ~unicast_response);
    if (klass != class_in && klass != static_cast<std::uint16_t>(Type::any)) continue;
    if (same_name(question.name, enumeration_name) && asks(question, Type::ptr)) {
      answers |= enumeration_ptr;
    }
    if (same_name(question.name, service_name) && asks(question, Type::ptr)) {
      if (!already_known(query, records)) answers |= service_ptr;
    }
    if (same_name(question.name, records.instance)) {
      if (asks(question, Type::srv)) answers |= srv_record;
      if (asks(question, Type::txt)) answers |= txt_record;
    }
    if (same_name(question.name, records.host)) {
      if (asks(question, Type::a) && has_v4) answers |= a_records;
      if (asks(question, Type::aaaa) && has_v6) answers |= aaaa_records;
    }
  }
  // Also reached when the one PTR asked for is already known, or the host is asked for a family it
  // has no address in.
  if (answers == 0) return std::nullopt;

  // What a resolver asks next comes along: the instance's records with its PTR, the host's
  // addresses with its SRV.
  unsigned extra = 0;
  // A PTR question for the service alone gives answers = 2 and extra = 4 + 8 + 16 + 32 = 60;
  // without an IPv6 address the lines below leave 28, so SRV, TXT and A follow as additionals.
  if (answers & service_ptr) extra |= srv_record | txt_record;
  if ((answers | extra) & srv_record) extra |= a_records | aaaa_records;
  if (!has_v4) extra &= ~static_cast<unsigned>(a_records);
  if (!has_v6) extra &= ~static_cast<unsigned>(aaaa_records);
  extra &= ~answers;

  Packer packer(legacy ? query.id : 0, flag_response | flag_authoritative);
  // Questions come before records in a DNS message, so they have to be packed first.
  if (legacy) {
    for (const auto& question : query.questions) {
      packer.question(question.name, static_cast<Type>(question.type),
                      static_cast<std::uint16_t>(question.klass & ~unicast_response));
    }
  }
  // This applies to the PTRs as well, which get 120 seconds here, or 10 for a legacy querier, and
  // not the 4500 of an announcement.
  std::uint32_t ttl = legacy ? legacy_ttl : record_ttl;
  std::uint16_t unique = legacy ? class_in : static_cast<std::uint16_t>(class_in | cache_flush);
  auto write = [&](unsigned parts) {
    if (parts & enumeration_ptr) packer.ptr(enumeration_name, class_in, ttl, service_name);
    if (parts & service_ptr) packer.ptr(service_name, class_in, ttl, records.instance);
    if (parts & srv_record) packer.srv(records.instance, unique, ttl, records.port, records.host);
    if (parts & txt_record) packer.txt(records.instance, unique, ttl, records.text);
    for (const auto& ip : addresses) {
      if ((ip.is_v4() && (parts & a_records)) || (ip.is_v6() && (parts & aaaa_records))) {
        add_address(packer, records.host, unique, ttl, ip);
      }
    }
  };
  // The packer does not switch back to the answer section, so the answers must be complete before
  // begin_additionals.
  write(answers);
  packer.begin_additionals();
  write(extra);
  return packer.bytes();
}

}  // namespace quenda::tunnel::mdns

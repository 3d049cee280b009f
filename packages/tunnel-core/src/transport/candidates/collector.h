// The candidates collector: at which addresses a phone can reach the direct UDP socket. It lists
// the local interface addresses (those of the default-route interfaces first), adds the port
// mapping's external address and the reflexive addresses STUN servers report, ranks, filters
// and de-duplicates them into one list, and tells its owner when that list changes.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <vector>

#include "pairing/code.h"
#include "sidecar/components.h"

namespace quenda::tunnel::candidates {

// The addresses of the interfaces that are up and neither loopback nor point-to-point, in
// interface order, those of the interfaces holding a default-route source address (found by
// connecting UDP sockets to 192.0.2.1:9 and [2001:db8::1]:9, which sends nothing) first. IPv4
// addresses in IPv4 form; link-local IPv6 addresses carry their zone. Throws
// std::system_error when the interfaces cannot be listed.
std::vector<boost::asio::ip::address> interface_addresses();

// The interface candidate of `address` on `port`: "lan" for private IPv4, 100.64.0.0/10 and
// unique local IPv6 addresses, "ipv6" for other global IPv6 ones; nullopt for loopback, zoned,
// public IPv4 and every other address.
std::optional<Candidate> interface_candidate(const boost::asio::ip::address& address,
                                             std::uint16_t port);

// The listed addresses that the socket bound to `local` answers on: all for "::", the IPv4
// ones for "0.0.0.0", else only `local` itself.
std::vector<boost::asio::ip::address> bound_addresses(
    const boost::asio::ip::address& local, const std::vector<boost::asio::ip::address>& listed);

// The candidate list from the counted addresses (interface candidates ranked "lan" before
// "ipv6" and by class, listing order kept within), the mapped address and the reflexive
// candidates: each address once, the first one winning, only candidates the pairing check
// accepts.
std::vector<Candidate> build_candidates(std::uint16_t port,
                                        const std::vector<boost::asio::ip::address>& addresses,
                                        const PortMapping& mapping,
                                        const std::vector<Candidate>& reflexive);

// Every candidate in order, as the pairing code and the rendezvous frames carry them.
std::vector<pairing::Candidate> pairing_candidates(const CandidateSnapshot& snapshot);

// At most six candidates for a QR code, taken round-robin over the types in type order, so
// every kind of path gets a place before a kind gets a second one.
std::vector<pairing::Candidate> for_qr(const CandidateSnapshot& snapshot);

// The built-in collector, the default `new_collector` of the network: starts at once and runs
// its first pass in the background. Throws std::invalid_argument for a missing or unbound
// socket ("candidates: socket is required", "candidates: socket must be a bound UDP socket")
// and for a STUN server that is not host:port.
std::unique_ptr<CandidateCollector> new_collector(CollectorConfig config);

}  // namespace quenda::tunnel::candidates

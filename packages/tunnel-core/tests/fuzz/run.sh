#!/usr/bin/env bash
# Builds the tunnel's libFuzzer targets with clang into BUILD_DIR (first argument) and runs each
# for SECONDS (second argument, default 5) from a small seed corpus. Exits non-zero on any crash or
# sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../../../scripts/run-fuzzers" "$here" "$here/seeds" "${1:?build folder}" "${2:-5}" \
  request_fuzz redact_fuzz pairing_code_fuzz registry_fuzz packet_fuzz edge_path_fuzz \
  rendezvous_fuzz stun_fuzz dns_fuzz pcp_fuzz pmp_fuzz tor_reply_fuzz tor_arguments_fuzz

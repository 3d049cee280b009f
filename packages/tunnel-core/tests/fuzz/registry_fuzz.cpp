// libFuzzer target: devices.json text through the registry reader. Whatever is accepted must be
// written back to text that reads to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenda::tunnel::pairing;
  // The desktop of the seed files: 16 zero bytes as its id.
  static const DesktopIdentity desktop{"d_AAAAAAAAAAAAAAAAAAAAAA", "pc",
                                       TimePoint(std::chrono::seconds(1767225600))};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Registry::File file = parse_registry(text, desktop);
    std::string written = registry_text(file);
    if (registry_text(parse_registry(written, desktop)) != written) __builtin_trap();
  } catch (const RegistryError&) {
    // A refused file is an answer, not a fault.
  } catch (const PairingError&) {
    // So is the first version's file.
  }
  return 0;
}

// What the program and its extension inside the web process say to each other about one page.
// Channel bytes never travel in these messages: they are written into a shared ring of slots that
// the web process maps read-only, and a message only names the slot, so every message stays small
// enough for the engine to pass it inline instead of through a fresh shared-memory segment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::page_port {

// Web process -> program, once for every new document of the main frame, before any of its
// scripts run: (t document, b own). `own` is false when the document is not of the app origin.
// The program answers with kRing carrying the ring's descriptor when it accepts the document.
inline constexpr const char* kDocument = "quenda-document";
// Program -> web process, the answer to kDocument: (u slot_size, u slots), and the ring's
// descriptor in the message's descriptor list. Without a descriptor the document gets nothing.
inline constexpr const char* kRing = "quenda-ring";
// Program -> web process: (t document, u slot, u length, s items). `items` is the JSON array of
// the delivery; the byte items cut their bytes from the first `length` bytes of the slot. The
// answer carries (b delivered, s unknown): whether the document got it (not when it is no longer
// the web process's latest), and the JSON array of channel ids the page did not know.
inline constexpr const char* kBatch = "quenda-batch";

// One slot holds the bytes of one delivery; one delivery is at most 64 KiB in all.
inline constexpr std::size_t kSlotSize = 64 * 1024;
// Deliveries on their way at once; each holds its slot until the page has taken it.
inline constexpr std::uint32_t kSlots = 4;
inline constexpr std::size_t kRingSize = kSlotSize * kSlots;

// The shared library's file name in its folder.
inline constexpr const char* kExtensionFile = "libquenda-page-extension.so";

}  // namespace host::page_port

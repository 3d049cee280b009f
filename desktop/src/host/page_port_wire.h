// What the program and its extension inside the web process share about one page document.
//
// Events and channel messages travel through a ring of records in shared memory that the program
// writes from whichever thread sends and the web process maps read-only; a wake-up descriptor
// tells the extension new records are there. What the web process tells back (how far it has read,
// the page's acknowledgements, channels the page no longer knows, and the calls of the commands
// that may run on any thread) goes through a socket whose other end a thread of the program reads.
// None of it waits for either side's window main loop, and only the handshake crosses the engine's
// own messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::page_port {

// Web process -> program, once for every new document of the main frame, before any of its
// scripts run: (t document, b own). `own` is false when the document is not of the app origin.
// The program answers with kRing carrying the document's descriptors when it accepts the document.
inline constexpr const char* kDocument = "quenda-document";
// Program -> web process, the answer to kDocument: (t document, u capacity), and in the message's
// descriptor list the ring, its wake-up and the web process's end of the return socket, in that
// order. Without them the document gets nothing.
inline constexpr const char* kRing = "quenda-ring";

// The ring's memory: a header page, then `kRingCapacity` bytes of records.
inline constexpr std::size_t kRingHeader = 4096;
inline constexpr std::size_t kRingCapacity = 1024 * 1024;
inline constexpr std::size_t kRingSize = kRingHeader + kRingCapacity;

// The header's first eight bytes: how many ring bytes the program has written since the document
// began, records and their padding. Only ever grows; stored after the records it covers.
inline constexpr std::size_t kWrittenOffset = 0;

// Records start on multiples of this, so every header is whole and aligned.
inline constexpr std::size_t kRecordAlign = 8;

enum class RecordKind : std::uint8_t {
  // The rest of the ring up to its end is unused; the next record is at its start. Also implied
  // when fewer bytes than a header are left before the end.
  Wrap = 0,
  // A part of one batch item's JSON text (an event, ["e", name, payload, id], or a channel's JSON
  // message, ["j", channel, value]); the item is whole at the part marked last.
  Item = 1,
  // A part of one byte message of `channel`; the message is whole at the part marked last.
  Bytes = 2,
};

struct RecordHeader {
  std::uint32_t size;     // payload bytes after the header
  RecordKind kind;
  std::uint8_t last;      // 1 on the final part of an item or message
  std::uint16_t unused;
  std::uint32_t channel;  // of a Bytes record
  std::uint32_t unused2;
};
static_assert(sizeof(RecordHeader) == 16);

// The largest payload of one record: a longer item or message goes in several parts.
inline constexpr std::size_t kMaxRecordPayload = 64 * 1024;
// The most the extension hands the page's receiver at once, bytes and item text each.
inline constexpr std::size_t kMaxDelivery = 64 * 1024;

// Web process -> program over the return socket, one or more per packet.
enum class ReturnKind : std::uint32_t {
  // The extension has read the ring up to `value` (a count like the written one): that space is
  // free again.
  Read = 1,
  // The page acknowledges `value` bytes of `channel`'s byte messages as consumed.
  Acknowledged = 2,
  // The page does not know `channel` (disposed, or of an earlier document).
  Unknown = 3,
  // The page has no receiver: nothing reaches it.
  NoReceiver = 4,
  // A part of the text of one page call that takes this road instead of the engine's messages,
  // so neither it nor its answer waits for the program's window main loop: `value` is the call's
  // number within the document, `channel` 1 on its last part. The part's text follows the record
  // in the same packet, which holds nothing else; the parts of one call come one after another.
  // The answer is a batch item ["r", number, reply text].
  Call = 5,
};

struct ReturnRecord {
  ReturnKind kind;
  std::uint32_t channel;
  std::uint64_t value;
};
static_assert(sizeof(ReturnRecord) == 16);

// The most records one packet carries.
inline constexpr std::size_t kMaxReturnRecords = 64;
// The most text of a call one packet carries after its record, and the longest call text taken.
inline constexpr std::size_t kMaxCallPart = 32 * 1024;
inline constexpr std::size_t kMaxCallText = 16 * 1024 * 1024;

// The shared library's file name in its folder.
inline constexpr const char* kExtensionFile = "libquenda-page-extension.so";

}  // namespace host::page_port

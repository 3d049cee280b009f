// Reading a page call's parameters: its managed states by type and its arguments by camelCase key,
// one after the other, each completely before the next. The first parameter that cannot be read
// ends the call with a text the page is rejected with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app.h"
#include "host/ipc.h"

namespace quenda::commands {

// Ends reading: `text` is the whole rejection text for the page.
struct CallRejected {
  std::string text;
};

// An argument key or state key, usable as a template argument so a table entry names it in place.
template <std::size_t N>
struct Key {
  constexpr Key(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N] = {};
};

// The parameters of one call as the readers see them. Every failure throws CallRejected.
class CallReader {
 public:
  explicit CallReader(const host::Invoke& call) : call_(call) {}

  host::AppHandle& app() const { return *call_.app; }

  // The payload member `key`, or null when there is none. A bytes payload has no members to give,
  // so asking it for one is an argument failure of `key`.
  const host::Json* member(std::string_view key) const;
  // The channel of the calling page that `value` stands for, or null.
  host::ChannelRef channel(const host::Json& value) const;

  [[noreturn]] void reject_argument(std::string_view key, std::string_view reason) const;
  [[noreturn]] void reject_missing(std::string_view key) const;
  [[noreturn]] void reject_unmanaged(std::string_view state_key) const;

 private:
  const host::Invoke& call_;
};

// Argument kinds: how one present JSON value becomes the value the body gets.
struct Text {
  using Type = std::string;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
struct U16 {
  using Type = std::uint16_t;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
struct U32 {
  using Type = std::uint32_t;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
struct U64 {
  using Type = std::uint64_t;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
// A count of bytes or entries, read as an unsigned 64-bit number.
struct Size {
  using Type = std::uint64_t;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
struct Bool {
  using Type = bool;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
struct Texts {
  using Type = std::vector<std::string>;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
// Any JSON value, null included; only its presence is required.
struct Value {
  using Type = host::Json;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};
// The page's channel object, resolved to the calling page's channel.
struct Channel {
  using Type = host::ChannelRef;
  static Type read(const CallReader& reader, std::string_view key, const host::Json& value);
};

// Parameters. Each reads into `Held` and hands the body `pass(held)`.

// A required argument: a missing member is a failure.
template <class Kind, Key K>
struct Arg {
  using Held = typename Kind::Type;
  static Held read(const CallReader& reader) {
    const host::Json* value = reader.member(K.view());
    if (value == nullptr) reader.reject_missing(K.view());
    return Kind::read(reader, K.view(), *value);
  }
  static Held&& pass(Held& held) { return std::move(held); }
};

// An optional argument: a missing member or null reads as absent.
template <class Kind, Key K>
struct Opt {
  using Held = std::optional<typename Kind::Type>;
  static Held read(const CallReader& reader) {
    const host::Json* value = reader.member(K.view());
    if (value == nullptr || value->is_null()) return std::nullopt;
    return Kind::read(reader, K.view(), *value);
  }
  static Held&& pass(Held& held) { return std::move(held); }
};

// A managed state the command cannot run without; `K` only names it in the failure text.
template <class T, Key K>
struct State {
  using Held = std::shared_ptr<T>;
  static Held read(const CallReader& reader) {
    Held state = reader.app().template state<T>();
    if (!state) reader.reject_unmanaged(K.view());
    return state;
  }
  static T& pass(Held& held) { return *held; }
};

// A managed state the command uses when it is there: null when it was never registered.
template <class T>
struct IfManaged {
  using Held = std::shared_ptr<T>;
  static Held read(const CallReader& reader) { return reader.app().template state<T>(); }
  static T* pass(Held& held) { return held.get(); }
};

}  // namespace quenda::commands

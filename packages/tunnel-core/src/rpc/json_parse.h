// Parsing JSON text whose failures may be logged. The JSON library's own failure texts quote the
// input around the fault ("last read: '...'", "number overflow parsing '...'"), and that input can
// be a secret; a failure here says only the library's error kind and the byte offset.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::tunnel::rpc {

// what(): "<kind> at byte <offset>", the kind being the library's ("parse_error.101",
// "out_of_range.406").
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <typename BasicJson>
class LocatingParser : public nlohmann::detail::json_sax_dom_parser<BasicJson> {
 public:
  explicit LocatingParser(BasicJson& result)
      : nlohmann::detail::json_sax_dom_parser<BasicJson>(result, false) {}

  // Hides the base's handler: the parser calls the handler of the type it was given.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& /*quoted input*/,
                   const Exception& error) {
    failure_ =
        kind_of(error) + "." + std::to_string(error.id) + " at byte " + std::to_string(position);
    return false;
  }

  const std::string& failure() const noexcept { return failure_; }

 protected:
  void fail(std::string failure) { failure_ = std::move(failure); }

 private:
  static std::string kind_of(const nlohmann::json::parse_error&) { return "parse_error"; }
  static std::string kind_of(const nlohmann::json::out_of_range&) { return "out_of_range"; }
  static std::string kind_of(const nlohmann::json::exception&) { return "json_error"; }

  std::string failure_;
};

// Refuses a key repeated within one object, which the plain parser would let the last one win.
template <typename BasicJson>
class UniqueKeyParser : public LocatingParser<BasicJson> {
  using Base = LocatingParser<BasicJson>;

 public:
  using Base::Base;

  bool start_object(std::size_t elements) {
    keys_.emplace_back();
    return Base::start_object(elements);
  }
  bool end_object() {
    if (!keys_.empty()) keys_.pop_back();
    return Base::end_object();
  }
  bool key(typename BasicJson::string_t& name) {
    if (!keys_.empty() && !keys_.back().insert(name).second) {
      this->fail("repeated_key");
      return false;
    }
    return Base::key(name);
  }

 private:
  std::vector<std::set<typename BasicJson::string_t>> keys_;
};

template <typename BasicJson, typename Parser>
BasicJson parse_with(std::string_view text) {
  BasicJson result;
  Parser parser(result);
  bool parsed = BasicJson::sax_parse(text.begin(), text.end(), &parser);
  if (!parsed || !parser.failure().empty()) {
    throw JsonError(parser.failure().empty() ? "json_error at byte 0" : parser.failure());
  }
  return result;
}

}  // namespace detail

// Parses `text` as one JSON value (white space around it allowed). Throws JsonError. Callers bound
// the nesting first (scan_value), so the value is shallow enough for every later use.
template <typename BasicJson = nlohmann::ordered_json>
BasicJson parse_json(std::string_view text) {
  return detail::parse_with<BasicJson, detail::LocatingParser<BasicJson>>(text);
}

// parse_json that also refuses a key repeated within one object ("repeated_key"): peers whose
// input must mean one thing only get it read this way.
template <typename BasicJson = nlohmann::ordered_json>
BasicJson parse_json_unique_keys(std::string_view text) {
  return detail::parse_with<BasicJson, detail::UniqueKeyParser<BasicJson>>(text);
}

}  // namespace quenda::tunnel::rpc

/*
 * Turns JSON into preference records by starting from the defaults and overwriting just the fields
 * that are present. Text goes through the parser with a callback that notes repeated keys by
 * dotted path, then through the same section readers as a value parsed elsewhere. Those readers
 * pass a Place down with them, so a failure deep in the record throws with its full path, and a
 * repeated key can be looked up. Loading from a file catches that failure, has the file moved
 * aside and falls back to the defaults.
 */
#include "prefs/reader.h"

#include <cerrno>
#include <set>

#include "lib/damaged_file.h"
#include "lib/read_file.h"

namespace quenda {

namespace {

using Json = nlohmann::json;

// Where the reader is: the dotted path for messages, and the keys given twice in the text.
struct Place {
  std::string path;                       // "network", "notch.profiles.x"
  // Null when the input came already parsed. Otherwise it points at a set owned by the caller,
  // which must outlive each Place.
  const std::set<std::string>* repeated;  // "network.desktopName" ... (text input only)

  // The root's path is empty and puts no dot in front: "" gives "network", and that gives
  // "network.desktopName".
  Place at(std::string_view key) const {
    return {path.empty() ? std::string(key) : path + "." + std::string(key), repeated};
  }
};

// An empty path means the whole document and is shown as a lone dot.
[[noreturn]] void refuse(const Place& place, std::string_view reason) {
  throw PrefsReadError(std::string(reason) + " at `" + (place.path.empty() ? "." : place.path) + "`");
}

// The default takes in the signed, unsigned and floating number types, which the message does not
// tell apart.
std::string_view kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

[[noreturn]] void refuse_kind(const Place& place, std::string_view expected, const Json& value) {
  refuse(place, "invalid type: " + std::string(kind_of(value)) + ", expected " + std::string(expected));
}

// The member `key` of the record at `place`, or null when missing; a key given twice in the text
// is refused.
const Json* field(const Json& record, const Place& place, std::string_view key) {
  const Place inner = place.at(key);
  // Looked up in the set because the parsed object holds one value per key and looks sound. The
  // message gives the record's place, not the key's: "duplicate field `desktopName` at `network`".
  if (place.repeated != nullptr && place.repeated->contains(inner.path)) refuse(place, "duplicate field `" + std::string(key) + "`");
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Hands back the same object, not a copy, so the result lives only as long as `value`.
const Json& as_record(const Json& value, const Place& place) {
  if (!value.is_object()) refuse_kind(place, "an object", value);
  return value;
}

// A missing key leaves `out` as it was, which is how the defaults survive. Null does not count as
// missing and is refused. The number and text readers below work alike.
void read_bool(const Json& record, const Place& place, std::string_view key, bool& out) {
  if (const Json* v = field(record, place, key)) {
    if (!v->is_boolean()) refuse_kind(place.at(key), "a boolean", *v);
    out = v->get<bool>();
  }
}

// Whole numbers are accepted too: 1 is held as 1.0.
void read_number(const Json& record, const Place& place, std::string_view key, double& out) {
  if (const Json* v = field(record, place, key)) {
    if (!v->is_number()) refuse_kind(place.at(key), "a number", *v);
    out = v->get<double>();
  }
}

void read_text(const Json& record, const Place& place, std::string_view key, std::string& out) {
  if (const Json* v = field(record, place, key)) {
    if (!v->is_string()) refuse_kind(place.at(key), "a string", *v);
    out = v->get<std::string>();
  }
}

// Null and missing differ here: null clears `out`, while a missing key leaves what it held.
void read_optional_text(const Json& record, const Place& place, std::string_view key,
                        std::optional<std::string>& out) {
  if (const Json* v = field(record, place, key)) {
    if (v->is_null()) {
      out.reset();
    } else if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      refuse_kind(place.at(key), "a string or null", *v);
    }
  }
}

void read_texts(const Json& record, const Place& place, std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = field(record, place, key)) {
    if (!v->is_array()) refuse_kind(place.at(key), "an array of strings", *v);
    // Filled apart and moved in at the end, so a given list replaces the default instead of adding
    // to it: `projectRoots` of ["/a"] drops "~/Projects".
    std::vector<std::string> texts;
    for (const Json& item : *v) {
      if (!item.is_string()) refuse_kind(place.at(key), "an array of strings", *v);
      texts.push_back(item.get<std::string>());
    }
    out = std::move(texts);
  }
}

// `read` gets the section's own Place, so its messages and repeat lookups carry the full path. It
// changes `out` in place, so a section that gives one member keeps the defaults of the others.
template <class Section, class Read>
void read_section(const Json& record, const Place& place, std::string_view key, Section& out, Read read) {
  if (const Json* v = field(record, place, key)) {
    const Place inner = place.at(key);
    read(as_record(*v, inner), inner, out);
  }
}

// Names match exactly, letter case included: "Open" is refused, not taken as "open".
NotchVisibility visibility_from(const Json& value, const Place& place) {
  if (!value.is_string()) refuse_kind(place, "a string", value);
  // The type check has to come first: on another kind of value get_ref throws the library's own
  // type error, which is not a PrefsReadError.
  const auto& name = value.get_ref<const std::string&>();
  if (name == "open") return NotchVisibility::Open;
  if (name == "collapsed") return NotchVisibility::Collapsed;
  if (name == "hidden") return NotchVisibility::Hidden;
  refuse(place, "unknown variant `" + name + "`, expected one of `open`, `collapsed`, `hidden`");
}

ResetTimeFormat reset_format_from(const Json& value, const Place& place) {
  if (!value.is_string()) refuse_kind(place, "a string", value);
  const auto& name = value.get_ref<const std::string&>();
  if (name == "automatic") return ResetTimeFormat::Automatic;
  if (name == "remaining") return ResetTimeFormat::Remaining;
  refuse(place, "unknown variant `" + name + "`, expected `automatic` or `remaining`");
}

void read_terminal(const Json& r, const Place& p, TerminalPreferences& out) {
  read_optional_text(r, p, "shell", out.shell);
  read_texts(r, p, "args", out.args);
  read_optional_text(r, p, "lang", out.lang);
  read_texts(r, p, "pathPrefix", out.path_prefix);
}

void read_dev_browser(const Json& r, const Place& p, DevBrowserPreferences& out) {
  read_optional_text(r, p, "chromiumPath", out.chromium_path);
}

void read_window(const Json& r, const Place& p, WindowPreferences& out) { read_text(r, p, "backdrop", out.backdrop); }

void read_network(const Json& r, const Place& p, StoredNetworkPreferences& out) {
  std::optional<std::string> name;
  read_optional_text(r, p, "desktopName", name);
  read_bool(r, p, "requireApproval", out.require_approval);
  read_bool(r, p, "keepAwakeWhilePaired", out.keep_awake_while_paired);
  // A missing, null or blank name all end up here as nothing and take the default name, so the
  // field is never left empty.
  out.desktop_name = clean_desktop_name(name).value_or(default_desktop_name());
}

void read_profile(const Json& r, const Place& p, ProfilePreference& out) {
  read_bool(r, p, "enabled", out.enabled);
  read_optional_text(r, p, "alias", out.alias);
  read_bool(r, p, "muted", out.muted);
}

void read_alerts(const Json& r, const Place& p, AlertPreference& out) {
  read_bool(r, p, "threshold", out.threshold);
  read_bool(r, p, "limitReached", out.limit_reached);
  read_bool(r, p, "reset", out.reset);
}

void read_notch(const Json& r, const Place& p, NotchPreferences& out) {
  if (const Json* v = field(r, p, "visibility")) out.visibility = visibility_from(*v, p.at("visibility"));
  if (const Json* v = field(r, p, "profiles")) {
    const Place inner = p.at("profiles");
    std::map<std::string, ProfilePreference> profiles;
    for (const auto& [id, entry] : as_record(*v, inner).items()) {
      // Each entry starts from the defaults of its type, so {"x": {}} gives an enabled, unmuted
      // profile without an alias.
      ProfilePreference profile;
      read_profile(as_record(entry, inner.at(id)), inner.at(id), profile);
      profiles[id] = std::move(profile);
    }
    // A given `profiles` object replaces the whole map; ids it does not list are gone.
    out.profiles = std::move(profiles);
  }
  read_texts(r, p, "order", out.order);
  read_bool(r, p, "hideDefaultWhenDuplicate", out.hide_default_when_duplicate);
  read_number(r, p, "watchLimit", out.watch_limit);
  read_number(r, p, "criticalLimit", out.critical_limit);
  read_section(r, p, "alerts", out.alerts, read_alerts);
  if (const Json* v = field(r, p, "resetTimeFormat")) out.reset_time_format = reset_format_from(*v, p.at("resetTimeFormat"));
}

void read_active(const Json& r, const Place& p, ActiveProfiles& out) {
  read_text(r, p, "claude", out.claude);
  read_text(r, p, "codex", out.codex);
}

void read_agents(const Json& r, const Place& p, AgentPreferences& out) {
  read_section(r, p, "activeProfile", out.active_profile, read_active);
}

// The defaults come first and the readers write over them, so a key left out needs no handling of
// its own. Keys that no reader asks for are passed over without an error.
Preferences read_preferences(const Json& value, const Place& place) {
  const Json& r = as_record(value, place);
  Preferences out = default_preferences();
  read_text(r, place, "appearance", out.appearance);
  read_section(r, place, "terminal", out.terminal, read_terminal);
  read_texts(r, place, "projectRoots", out.project_roots);
  read_section(r, place, "devBrowser", out.dev_browser, read_dev_browser);
  read_section(r, place, "window", out.window, read_window);
  read_section(r, place, "network", out.network, read_network);
  read_section(r, place, "notch", out.notch, read_notch);
  read_section(r, place, "agents", out.agents, read_agents);
  return out;
}

// Collects the dotted paths of keys given twice in one object of the text, which the parsed value
// no longer shows.
class RepeatedKeys {
 public:
  // Called by the parser for its events in text order. The frames mirror the objects and arrays
  // still open: a start pushes one, an end pops it, and a key is noted in the top one. Answering
  // true keeps every parsed value in the result.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        std::string path;
        if (!frames_.empty()) {
          const Frame& parent = frames_.back();
          // In an object, the last key seen is the member now being opened. Array items share the
          // step "*", so an object in the array `a` has the path "a.*" whichever item it is.
          const std::string step = parent.object ? parent.last_key : std::string("*");
          path = parent.path.empty() ? step : parent.path + "." + step;
        }
        frames_.push_back({event == Json::parse_event_t::object_start, std::move(path), {}, {}});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key: {
        // A key comes only inside an object, whose start has pushed a frame, so there is one on
        // top.
        Frame& top = frames_.back();
        top.last_key = parsed.get<std::string>();
        // insert answers false for a name already in the set: a second `desktopName` in `network`
        // records "network.desktopName".
        if (!top.keys.insert(top.last_key).second) {
          repeated_->insert(top.path.empty() ? top.last_key : top.path + "." + top.last_key);
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

  // Keeps a pointer to the caller's set because the parser works on a copy of this callback;
  // findings stored in a member would be lost with that copy.
  explicit RepeatedKeys(std::set<std::string>& repeated) : repeated_(&repeated) {}

 private:
  struct Frame {
    // False for an array, whose frame never gets keys.
    bool object;
    std::string path;
    std::set<std::string> keys;
    // The key whose value is being read; it names the step of a frame opened next.
    std::string last_key;
  };
  std::vector<Frame> frames_;
  std::set<std::string>* repeated_;
};

}  // namespace

// A parsed value cannot show repeats, so the null set turns that check off.
Preferences preferences_from_json(const Json& value) { return read_preferences(value, Place{"", nullptr}); }

Preferences preferences_from_text(std::string_view text) {
  std::set<std::string> repeated;
  Json value;
  try {
    value = Json::parse(text, RepeatedKeys(repeated));
  } catch (const Json::exception& e) {
    // Syntax faults are turned into the exception type that the record readers throw, so callers
    // handle one type.
    throw PrefsReadError(e.what());
  }
  return read_preferences(value, Place{"", &repeated});
}

// The path starts at "notch", so messages read as they would for the whole file. Missing fields
// take the section's own defaults.
NotchPreferences notch_prefs_from_json(const Json& value) {
  const Place place{"notch", nullptr};
  NotchPreferences out;
  read_notch(as_record(value, place), place, out);
  return out;
}

NotchVisibility notch_visibility_from_json(const Json& value) {
  return visibility_from(value, Place{"visibility", nullptr});
}

Preferences load_preferences(const std::optional<std::filesystem::path>& file) {
  if (!file) return default_preferences();
  // Not through a link, never blocked by a FIFO, and within a bound: other programs write here too.
  const RegularFileBytes read = read_regular_file(*file, {.limit = kPreferencesFileLimit, .follow_links = false});
  // A file that does not exist is not a damaged one, so nothing is set aside.
  if (read.error == ENOENT) return default_preferences();
  std::string why;
  if (read.bytes) {
    try {
      return preferences_from_text(*read.bytes);
    } catch (const PrefsReadError& e) {
      // The parser quotes the bytes it stopped at: the log gets the fault and its place only.
      why = e.what();
      // Cuts the message before the quoted bytes. Without that mark, find gives npos and substr
      // keeps the whole text, as it does for faults raised by the record readers.
      why = why.substr(0, why.find("; last read"));
    }
  } else {
    why = refusal_reason(read.error, kPreferencesFileLimit);
  }
  // The next save writes the defaults over the file: what the person had there is kept aside.
  set_damaged_file_aside(*file, why);
  return default_preferences();
}

}  // namespace quenda

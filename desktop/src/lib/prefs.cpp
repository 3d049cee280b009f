/*
 * Turns the preferences record into JSON and back, and keeps a shared copy in step with its file.
 * Reading the full record starts from default_preferences; the readers overwrite the keys they
 * find and pass a Place down, so that a refusal can name the dotted path. The first refusal
 * abandons the whole reading with PrefsReadError. Text input is parsed with RepeatedKeys watching,
 * and field consults its findings afterwards. Changes go through PrefsState::update, which edits
 * and saves a copy before sharing it. Each key must be spelt alike in its reader and its writer,
 * or the setting does not survive a save and load.
 */
#include "lib/prefs.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "host/app.h"
#include "lib/atomic_file.h"

namespace quenda {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// -- Text helpers ------------------------------------------------------------------------------

// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::u32string decode_lossy(std::string_view text) {
  // The lead byte gives the number of continuation bytes and the first bits of the code point, and
  // each continuation adds six bits. E2 82 AC starts with extra = 2 and point 0x02, which grows to
  // 0x82 and then to U+20AC.
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if ((lead & 0xe0) == 0xc0) extra = 1, point = lead & 0x1f;
    else if ((lead & 0xf0) == 0xe0) extra = 2, point = lead & 0x0f;
    else if ((lead & 0xf8) == 0xf0) extra = 3, point = lead & 0x07;
    else {
      // A continuation byte without a lead, or a byte from 0xf8 up, counts as an invalid sequence
      // of one byte.
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= extra && i + k < text.size(); ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) break;
      point = (point << 6) | (next & 0x3f);
    }
    // Indexed by `extra`: the smallest code point that needs that many continuation bytes.
    // Anything lower is an overlong form, so C0 AF, which works out to 0x2f, becomes U+FFFD
    // instead of a slash.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // `k` is still at or below `extra` when the loop stopped early, at a wrong byte or at the end
    // of the text.
    if (k <= extra || point < kSmallest[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      out.push_back(0xfffd);
      // Skips only the bytes accepted so far, so the one that broke the sequence is read again as
      // a lead: E2 82 41 gives U+FFFD and then "A".
      i += k;
      continue;
    }
    out.push_back(point);
    i += extra + 1;
  }
  return out;
}

// The reverse of decode_lossy. The points are not checked here, so they must be valid code points,
// as those from decode_lossy are.
std::string encode(std::u32string_view points) {
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

void trim_end(std::u32string& text) {
  while (!text.empty() && is_unicode_space(text.back())) text.pop_back();
}

// -- Reading -----------------------------------------------------------------------------------

// Where the reader is: the dotted path for messages, and the keys given twice in the text.
struct Place {
  std::string path;                       // "network", "notch.profiles.x"
  // Null when the input was already a parsed value, where repeats can no longer be seen. The set
  // is borrowed and must outlive the Place.
  const std::set<std::string>* repeated;  // "network.desktopName" ... (text input only)

  // The root's path is empty, so its members get no leading dot. The result must be spelt as
  // RepeatedKeys spells its paths, because field compares the two as text.
  Place at(std::string_view key) const {
    return {path.empty() ? std::string(key) : path + "." + std::string(key), repeated};
  }
};

// Throws, so callers need no return after it. The root, whose path is empty, is shown as `.`.
[[noreturn]] void refuse(const Place& place, std::string_view reason) {
  throw PrefsReadError(std::string(reason) + " at `" + (place.path.empty() ? "." : place.path) + "`");
}

std::string_view kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::discarded: return "nothing";
    // The library has separate types for signed, unsigned and floating numbers; messages make no
    // difference between them.
    default: return "a number";
  }
}

// Gives, for example, "invalid type: a string, expected a boolean at `network.requireApproval`".
[[noreturn]] void refuse_kind(const Place& place, std::string_view expected, const Json& value) {
  refuse(place, "invalid type: " + std::string(kind_of(value)) + ", expected " + std::string(expected));
}

// The member `key` of the record at `place`, or null when missing; a key given twice in the text
// is refused.
const Json* field(const Json& record, const Place& place, std::string_view key) {
  const Place inner = place.at(key);
  // The message names the record and not the member: "duplicate field `desktopName` at `network`".
  // Only keys a reader asks for are checked, so a repeated unknown key passes.
  if (place.repeated != nullptr && place.repeated->contains(inner.path)) refuse(place, "duplicate field `" + std::string(key) + "`");
  auto it = record.find(key);
  // A JSON null counts as present. The caller gets a pointer to it, and readers other than
  // read_optional_text refuse it as a wrong kind.
  return it == record.end() ? nullptr : &*it;
}

const Json& as_record(const Json& value, const Place& place) {
  if (!value.is_object()) refuse_kind(place, "an object", value);
  return value;
}

// As with the other readers that take a key, a missing one leaves `out` alone, so the default
// already in it stands.
void read_bool(const Json& record, const Place& place, std::string_view key, bool& out) {
  if (const Json* v = field(record, place, key)) {
    if (!v->is_boolean()) refuse_kind(place.at(key), "a boolean", *v);
    out = v->get<bool>();
  }
}

void read_number(const Json& record, const Place& place, std::string_view key, double& out) {
  if (const Json* v = field(record, place, key)) {
    // Holds for integers and fractions alike, so 80 and 80.5 are both accepted.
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

// Null and missing differ here: null clears `out`, while a missing key keeps what it holds.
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
    // The list is replaced whole, not added to, so an empty array clears it. A wrong element is
    // reported under the path of the list.
    std::vector<std::string> texts;
    for (const Json& item : *v) {
      if (!item.is_string()) refuse_kind(place.at(key), "an array of strings", *v);
      texts.push_back(item.get<std::string>());
    }
    out = std::move(texts);
  }
}

// Hands `read` the section's own place, so paths in messages stay complete. It fills the existing
// `out`, so a section that gives one key keeps the defaults of its others.
template <class Section, class Read>
void read_section(const Json& record, const Place& place, std::string_view key, Section& out, Read read) {
  if (const Json* v = field(record, place, key)) {
    const Place inner = place.at(key);
    read(as_record(*v, inner), inner, out);
  }
}

// `place` is that of the value itself, not of the record around it. Names match exactly, so "Open"
// is refused.
NotchVisibility visibility_from(const Json& value, const Place& place) {
  if (!value.is_string()) refuse_kind(place, "a string", value);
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
  // A missing, null or blank name leaves nothing after cleaning, and all three end in the default.
  // The stored name is therefore never empty.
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
    // Built apart and then moved in, so the ids in the input replace the whole map, and each entry
    // starts from a fresh ProfilePreference.
    std::map<std::string, ProfilePreference> profiles;
    // Ids are data and not fixed keys, so the entries are walked. The id still joins the path, as
    // in `notch.profiles.x.enabled`.
    for (const auto& [id, entry] : as_record(*v, inner).items()) {
      ProfilePreference profile;
      read_profile(as_record(entry, inner.at(id)), inner.at(id), profile);
      profiles[id] = std::move(profile);
    }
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

// Keys that no reader asks for are passed over. As the file is written from the record alone, they
// are gone after the next save.
Preferences read_preferences(const Json& value, const Place& place) {
  const Json& r = as_record(value, place);
  // Must come before the readers, which touch only what the input holds.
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
  // The parser calls this at each event, and frames_ holds one entry for each object or array
  // still open. In {"network":{"desktopName":"a","desktopName":"b"}} the inner object gets the
  // path "network", the second insert of its key fails, and "network.desktopName" is recorded.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        std::string path;
        if (!frames_.empty()) {
          const Frame& parent = frames_.back();
          // Array elements have no key, so they share the step "*".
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
        // A key is reported only inside an object whose start was reported before, so there is a
        // frame to use.
        Frame& top = frames_.back();
        top.last_key = parsed.get<std::string>();
        if (!top.keys.insert(top.last_key).second) {
          repeated_->insert(top.path.empty() ? top.last_key : top.path + "." + top.last_key);
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    // True keeps the value; false would drop it from the parsed result.
    return true;
  }

  // The parser takes its callback by value, so findings go to the caller's set; one held in this
  // object would be lost with the copy.
  explicit RepeatedKeys(std::set<std::string>& repeated) : repeated_(&repeated) {}

 private:
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    // The key whose value comes next, which becomes the last step in the path of an object or
    // array nested there.
    std::string last_key;
  };
  std::vector<Frame> frames_;
  std::set<std::string>* repeated_;
};

// -- Writing -----------------------------------------------------------------------------------

Ordered optional_text(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

std::string_view reset_format_name(ResetTimeFormat format) {
  return format == ResetTimeFormat::Remaining ? "remaining" : "automatic";
}

}  // namespace

// Returns null when only spaces and control characters were given, so callers can fall back with
// value_or. The limit counts code points, not bytes: 48 of them can take up to 192 bytes of UTF-8.
std::optional<std::string> clean_desktop_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  std::u32string points = decode_lossy(*name);
  for (char32_t& c : points) {
    // Comes before the trimming, so control characters at either end go too, while a line feed
    // between two words leaves a space.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = U' ';
  }
  std::size_t start = 0;
  while (start < points.size() && is_unicode_space(points[start])) ++start;
  points.erase(0, start);
  trim_end(points);
  if (points.size() > 48) points.resize(48);
  // The cut can expose a space: 47 letters, a space and "x" are 49 points, cut to 48 and trimmed
  // here to 47.
  trim_end(points);
  if (points.empty()) return std::nullopt;
  return encode(points);
}

const std::string& default_desktop_name() {
  // Worked out on the first call and then kept, with the language guarding the initialisation
  // against concurrent callers. A host renamed later is not noticed until the program restarts.
  static const std::string name = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return std::string("Quenda");
    // A name cut to fit the buffer may lack its terminating zero, so the search for it stops at
    // the buffer's end.
    std::string_view host(buffer, ::strnlen(buffer, sizeof buffer));
    std::string text = encode(decode_lossy(host));
    // "studio.local" becomes "studio"; a bare ".local" becomes empty and takes the fallback below.
    if (text.size() >= 6 && text.ends_with(".local")) text.resize(text.size() - 6);
    if (text.empty()) return std::string("Quenda");
    return clean_desktop_name(text).value_or("Quenda");
  }();
  return name;
}

Preferences default_preferences() {
  Preferences prefs;
  // Set at run time because it depends on the machine.
  prefs.network.desktop_name = default_desktop_name();
  return prefs;
}

Preferences preferences_from_json(const Json& value) { return read_preferences(value, Place{"", nullptr}); }

Preferences preferences_from_text(std::string_view text) {
  std::set<std::string> repeated;
  Json value;
  try {
    // Parsing fills `repeated`, so it has to finish before read_preferences starts looking paths
    // up there.
    value = Json::parse(text, RepeatedKeys(repeated));
  } catch (const Json::exception& e) {
    // Syntax errors take the same type as refusals, so load_preferences handles both with one
    // catch.
    throw PrefsReadError(e.what());
  }
  return read_preferences(value, Place{"", &repeated});
}

NotchPreferences notch_prefs_from_json(const Json& value) {
  // Starting the path at "notch" gives the same messages as reading the full record. Missing keys
  // take the defaults of NotchPreferences, not the values in use.
  const Place place{"notch", nullptr};
  NotchPreferences out;
  read_notch(as_record(value, place), place, out);
  return out;
}

NotchVisibility notch_visibility_from_json(const Json& value) {
  return visibility_from(value, Place{"visibility", nullptr});
}

std::string_view notch_visibility_name(NotchVisibility visibility) {
  switch (visibility) {
    case NotchVisibility::Collapsed: return "collapsed";
    case NotchVisibility::Hidden: return "hidden";
    case NotchVisibility::Open: break;
  }
  return "open";
}

Ordered notch_prefs_json(const NotchPreferences& notch) {
  Ordered profiles = Ordered::object();
  // The map yields ids in sorted order and Ordered keeps insertion order, so equal preferences
  // give equal text.
  for (const auto& [id, profile] : notch.profiles) {
    profiles[id] = Ordered{{"enabled", profile.enabled}, {"alias", optional_text(profile.alias)}, {"muted", profile.muted}};
  }
  return Ordered{
      {"visibility", notch_visibility_name(notch.visibility)},
      {"profiles", std::move(profiles)},
      {"order", notch.order},
      {"hideDefaultWhenDuplicate", notch.hide_default_when_duplicate},
      {"watchLimit", notch.watch_limit},
      {"criticalLimit", notch.critical_limit},
      {"alerts", Ordered{{"threshold", notch.alerts.threshold},
                         {"limitReached", notch.alerts.limit_reached},
                         {"reset", notch.alerts.reset}}},
      {"resetTimeFormat", reset_format_name(notch.reset_time_format)},
  };
}

Ordered preferences_json(const Preferences& prefs) {
  // The library makes an object of a brace list only when every element is a pair that starts with
  // a string; one element of another shape would turn the list into an array.
  return Ordered{
      {"appearance", prefs.appearance},
      {"terminal", Ordered{{"shell", optional_text(prefs.terminal.shell)},
                           {"args", prefs.terminal.args},
                           {"lang", optional_text(prefs.terminal.lang)},
                           {"pathPrefix", prefs.terminal.path_prefix}}},
      {"projectRoots", prefs.project_roots},
      {"devBrowser", Ordered{{"chromiumPath", optional_text(prefs.dev_browser.chromium_path)}}},
      {"window", Ordered{{"backdrop", prefs.window.backdrop}}},
      {"network", Ordered{{"desktopName", prefs.network.desktop_name},
                          {"requireApproval", prefs.network.require_approval},
                          {"keepAwakeWhilePaired", prefs.network.keep_awake_while_paired}}},
      {"notch", notch_prefs_json(prefs.notch)},
      {"agents", Ordered{{"activeProfile", Ordered{{"claude", prefs.agents.active_profile.claude},
                                                   {"codex", prefs.agents.active_profile.codex}}}}},
  };
}

std::string preferences_file_text(const Preferences& prefs) {
  // Texts that are not UTF-8 cannot come from JSON input, but a replacement beats a throw here.
  return preferences_json(prefs).dump(2, ' ', false, Ordered::error_handler_t::replace);
}

// A null folder gives a null path, which load_preferences answers with defaults and prefs_save
// with an error.
std::optional<std::filesystem::path> preferences_path(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / "preferences.json";
}

// A missing, unreadable or refused file gives the defaults. Reading is all or nothing, so one
// wrong key sets aside every setting in the file, which itself is left as it is.
Preferences load_preferences(const std::optional<std::filesystem::path>& file) {
  if (!file) return default_preferences();
  std::ifstream in(*file, std::ios::binary);
  if (!in) return default_preferences();
  try {
    // A folder in the file's place opens, then fails to read: the stream reports that by throwing.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return default_preferences();
    return preferences_from_text(text);
  } catch (const std::ios_base::failure&) {
    return default_preferences();
  } catch (const PrefsReadError&) {
    return default_preferences();
  }
}

// Returns null on success and otherwise the message to show.
std::optional<std::string> prefs_save(const std::optional<std::filesystem::path>& file, const Preferences& prefs) {
  if (!file) return std::string("sem diretorio de configuracao");
  std::error_code error;
  // With an error code this reports failure instead of throwing, and a folder that already exists
  // is not an error.
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return "criar " + file->parent_path().string() + ": " + error.message();
  return write_file_atomic(*file, preferences_file_text(prefs));
}

PrefsState::PrefsState(Preferences initial, std::optional<std::filesystem::path> file)
    : record_(std::move(initial)), file_(std::move(file)) {}

PrefsState::PrefsState() : PrefsState(default_preferences(), std::nullopt) {}

// Returns a copy made under the lock, so the caller can read it at leisure while other threads
// replace the record.
Preferences PrefsState::snapshot() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

void PrefsState::replace(Preferences next) {
  std::lock_guard lock(record_mutex_);
  record_ = std::move(next);
}

std::variant<Preferences, std::string> PrefsState::update(const std::function<void(Preferences&)>& change) {
  // Held from the copy to the replacement, so concurrent updates run one after the other and none
  // overwrites another's change. record_mutex_ is taken only inside snapshot and replace, so
  // readers do not wait for the disk.
  std::lock_guard writer(writers_);
  Preferences next = snapshot();
  change(next);
  // Saving comes first: when it fails, the shared record stays as it was and does not run ahead of
  // the file. With no file, every update ends here.
  if (auto failure = prefs_save(file_, next)) return std::move(*failure);
  replace(next);
  return next;
}

NotchPreferences notch_prefs_snapshot(host::AppHandle& app) {
  auto state = app.state<PrefsState>();
  // Without a PrefsState in the app, the defaults are given.
  return state ? state->snapshot().notch : NotchPreferences{};
}

void emit_notch_prefs(host::AppHandle& app) { app.emit("notch://prefs", notch_prefs_json(notch_prefs_snapshot(app))); }

std::optional<std::string> prefs_set_notch_visibility(host::AppHandle& app, PrefsState& state,
                                                      NotchVisibility visibility) {
  auto saved = state.update([visibility](Preferences& prefs) { prefs.notch.visibility = visibility; });
  if (auto* failure = std::get_if<std::string>(&saved)) return std::move(*failure);
  // Sent only after a successful update, because the payload is a new snapshot of the app's own
  // PrefsState, not of `state`. It can therefore already include a later change by another thread.
  emit_notch_prefs(app);
  return std::nullopt;
}

}  // namespace quenda

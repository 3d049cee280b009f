/*
 * Turns terminal metadata and agent sessions into compact JSON and reads the metadata back with
 * strict checks. Writing builds ordered values from the records and sends them through one dump
 * function. Reading parses the text, finds the members by key or by position, converts them by
 * kind and range, and fills the record once the required ones have passed. A failed conversion
 * travels up as an empty optional, so the caller gets a complete record or none.
 */
#include "workspace/journal/saved_meta.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/strict_json.h"

namespace quenda::journal {

namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json agent_value(const AgentSession& agent) {
  return Json{{"agent", agent.agent},
              {"sessionId", agent.session_id},
              {"cwd", optional_text(agent.cwd)},
              {"configDir", optional_text(agent.config_dir)},
              {"profileName", optional_text(agent.profile_name)},
              {"args", agent.args}};
}

Json optional_agent_value(const std::optional<AgentSession>& agent) {
  return agent ? agent_value(*agent) : Json(nullptr);
}

// Bytes that are not valid UTF-8, which a Linux folder name may hold, become U+FFFD; with the
// library's default handler dump would throw.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace


namespace {

// The library keeps signed and unsigned integers apart, so a signed one passes when it is not
// negative; 80.0 is a float and is refused. The range is tested before the cast, so 70000 for a
// 16-bit number gives none instead of wrapping to 4464.
template <class Number>
std::optional<Number> read_unsigned(const Json& value) {
  if (!value.is_number_unsigned()) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return std::nullopt;
  }
  auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<Number>::max()) return std::nullopt;
  return static_cast<Number>(number);
}

std::optional<std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A text, or null; a missing member counts as null.
bool read_optional_text(const Json* value, std::optional<std::string>& out) {
  // A missing or null value leaves the target as it was, which is empty in a fresh record. False
  // means a value of the wrong kind, not an absent one.
  if (!value || value->is_null()) return true;
  out = read_text(*value);
  return out.has_value();
}

// One item that is not a text refuses the whole list, so a session is never read with part of its
// flags.
std::optional<std::vector<std::string>> read_texts(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& item : value) {
    std::optional<std::string> text = read_text(item);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

// The pointer leads into the object and holds only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<AgentSession> read_agent(const Json& value) {
  const Json *agent, *session_id, *cwd, *config_dir, *profile_name, *args;
  if (value.is_array()) {
    // The array form goes by position and needs all six values, with null for an absent text,
    // while the object form may leave the optional keys out.
    if (value.size() != 6) return std::nullopt;
    agent = &value[0], session_id = &value[1], cwd = &value[2];
    config_dir = &value[3], profile_name = &value[4], args = &value[5];
  } else if (value.is_object()) {
    agent = member(value, "agent"), session_id = member(value, "sessionId");
    cwd = member(value, "cwd"), config_dir = member(value, "configDir");
    profile_name = member(value, "profileName"), args = member(value, "args");
  } else {
    return std::nullopt;
  }
  // The args must be present even when there are no flags, as an empty array.
  if (!agent || !session_id || !args) return std::nullopt;
  AgentSession session;
  std::optional<std::string> agent_text = read_text(*agent), id = read_text(*session_id);
  std::optional<std::vector<std::string>> arg_texts = read_texts(*args);
  if (!agent_text || !id || !arg_texts) return std::nullopt;
  session.agent = std::move(*agent_text);
  session.session_id = std::move(*id);
  session.args = std::move(*arg_texts);
  if (!read_optional_text(cwd, session.cwd) || !read_optional_text(config_dir, session.config_dir) ||
      !read_optional_text(profile_name, session.profile_name)) {
    return std::nullopt;
  }
  return session;
}

}  // namespace

SavedMeta saved_meta_of(std::string tag, std::string cwd, std::uint16_t cols, std::uint16_t rows,
                        std::optional<AgentSession> agent) {
  SavedMeta meta;
  meta.tag = std::move(tag);
  meta.cwd = std::move(cwd);
  meta.cols = cols;
  meta.rows = rows;
  meta.agent = std::move(agent);
  return meta;
}

std::string agent_session_json(const AgentSession& agent) { return compact(agent_value(agent)); }

std::string saved_meta_json(const SavedMeta& meta) {
  return compact(Json{{"version", meta.version},
                      {"tag", meta.tag},
                      {"cwd", meta.cwd},
                      {"cols", meta.cols},
                      {"rows", meta.rows},
                      {"updatedAtMs", meta.updated_at_ms},
                      {"agent", optional_agent_value(meta.agent)}});
}

// The tag is left out because the journal keeps its signatures by tag. A terminal of 80 by 24 in
// /tmp without an agent gives ["/tmp",80,24,null].
std::string meta_signature(const SavedMeta& meta) {
  return compact(Json::array({meta.cwd, meta.cols, meta.rows, optional_agent_value(meta.agent)}));
}

std::optional<SavedMeta> read_saved_meta(std::string_view text) {
  // The member pointers below lead into this document, so it must outlive them; the texts are
  // copied out of it.
  std::optional<Json> document = quenda::parse_json_without_repeated_keys(text);
  if (!document) return std::nullopt;
  const Json *version, *tag, *cwd, *cols, *rows, *updated, *agent;
  if (document->is_array()) {
    if (document->size() != 7) return std::nullopt;
    const Json& a = *document;
    version = &a[0], tag = &a[1], cwd = &a[2], cols = &a[3], rows = &a[4], updated = &a[5];
    agent = &a[6];
  } else if (document->is_object()) {
    const Json& o = *document;
    version = member(o, "version"), tag = member(o, "tag"), cwd = member(o, "cwd");
    cols = member(o, "cols"), rows = member(o, "rows"), updated = member(o, "updatedAtMs");
    agent = member(o, "agent");
  } else {
    return std::nullopt;
  }
  if (!version || !tag || !cwd || !cols || !rows || !updated) return std::nullopt;
  auto version_number = read_unsigned<std::uint32_t>(*version);
  auto tag_text = read_text(*tag), cwd_text = read_text(*cwd);
  auto cols_number = read_unsigned<std::uint16_t>(*cols);
  auto rows_number = read_unsigned<std::uint16_t>(*rows);
  auto updated_number = read_unsigned<std::uint64_t>(*updated);
  if (!version_number || !tag_text || !cwd_text || !cols_number || !rows_number || !updated_number) {
    return std::nullopt;
  }
  SavedMeta meta;
  meta.version = *version_number;
  meta.tag = std::move(*tag_text);
  meta.cwd = std::move(*cwd_text);
  meta.cols = *cols_number;
  meta.rows = *rows_number;
  meta.updated_at_ms = *updated_number;
  // Missing or null means no agent. One that is present but malformed refuses the whole record
  // rather than giving a terminal that has lost its agent.
  if (agent && !agent->is_null()) {
    meta.agent = read_agent(*agent);
    if (!meta.agent) return std::nullopt;
  }
  return meta;
}

}  // namespace quenda::journal

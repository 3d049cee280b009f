// The metadata file of a saved terminal: what is read, what is refused, and what a save compares.
#include "workspace/journal/saved_meta.h"

#include <gtest/gtest.h>

#include <string>

namespace quenda::journal {
namespace {

// The agent in its object form, spliced in below as the seventh element of the array form.
const std::string kAgent =
    R"({"agent":"Codex","sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","cwd":"/w",)"
    R"("configDir":null,"profileName":null,"args":["--model","o3"]})";

TEST(SavedMeta, written_form_reads_back_the_same) {
  SavedMeta meta = saved_meta_of("t-1", "/home/ana", 120, 40,
                                 AgentSession{"Claude Code", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                              "/w", "/home/ana/.claude-work", "work", {"--verbose"}});
  // A fixed time lets the whole text be compared, including the order of the keys.
  meta.updated_at_ms = 1700000000000;
  std::string text = saved_meta_json(meta);
  EXPECT_EQ(text,
            R"({"version":1,"tag":"t-1","cwd":"/home/ana","cols":120,"rows":40,)"
            R"("updatedAtMs":1700000000000,"agent":{"agent":"Claude Code",)"
            R"("sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","cwd":"/w",)"
            R"("configDir":"/home/ana/.claude-work","profileName":"work","args":["--verbose"]}})");
  std::optional<SavedMeta> read = read_saved_meta(text);
  ASSERT_TRUE(read);
  // Writing the read value again and comparing the texts covers the written fields at once,
  // without checking them one by one.
  EXPECT_EQ(saved_meta_json(*read), text);
}

TEST(SavedMeta, signature_ignores_tag_version_and_time) {
  SavedMeta a = saved_meta_of("a", "/x", 80, 24, std::nullopt);
  // The two differ in tag and, from the next line on, in time; a signature that counted either
  // would force needless saves.
  SavedMeta b = saved_meta_of("b", "/x", 80, 24, std::nullopt);
  b.updated_at_ms = 5;
  // The signature is an array of folder, columns, rows and agent, with null for no agent.
  EXPECT_EQ(meta_signature(a), R"(["/x",80,24,null])");
  EXPECT_EQ(meta_signature(a), meta_signature(b));
  b.rows = 25;
  EXPECT_NE(meta_signature(a), meta_signature(b));
}

TEST(SavedMeta, foreign_or_damaged_files_read_as_absent) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // In the object form the order of keys is free, unknown keys are skipped and the agent may be
  // missing. The array form goes by position, namely version, tag, folder, columns, rows, time and
  // agent, and needs all seven: six are refused even though only the agent is absent. 65536 is one
  // more than 16 bits can hold. A repeated key is refused, also inside the agent, so that no
  // reader has to choose between two values.
  const Case cases[] = {
      {"object in another key order",
       R"({"agent":null,"rows":2,"cols":1,"cwd":"/","tag":"t","updatedAtMs":0,"version":1,"x":[1]})",
       true},
      {"agent missing", R"({"version":1,"tag":"t","cwd":"/","cols":1,"rows":2,"updatedAtMs":0})", true},
      {"array of seven", R"([1,"t","/",1,2,0,)" + kAgent + "]", true},
      {"agent as array of six", R"([1,"t","/",1,2,0,["Codex","id",null,null,null,[]]])", true},
      {"cwd missing", R"({"version":1,"tag":"t","cols":1,"rows":2,"updatedAtMs":0})", false},
      {"key repeated",
       R"({"version":1,"tag":"t","cwd":"/","cwd":"/etc","cols":1,"rows":2,"updatedAtMs":0})", false},
      {"key repeated inside the agent",
       R"({"version":1,"tag":"t","cwd":"/","cols":1,"rows":2,"updatedAtMs":0,"agent":)"
       R"({"agent":"Codex","agent":"x","sessionId":"s","args":[]}})",
       false},
      {"cols beyond 16 bits", R"({"version":1,"tag":"t","cwd":"/","cols":65536,"rows":2,"updatedAtMs":0})",
       false},
      {"negative rows", R"({"version":1,"tag":"t","cwd":"/","cols":1,"rows":-2,"updatedAtMs":0})", false},
      {"cwd not text", R"({"version":1,"tag":"t","cwd":7,"cols":1,"rows":2,"updatedAtMs":0})", false},
      {"agent without args",
       R"({"version":1,"tag":"t","cwd":"/","cols":1,"rows":2,"updatedAtMs":0,"agent":{"agent":"a","sessionId":"s"}})",
       false},
      {"text after the value", R"({"version":1,"tag":"t","cwd":"/","cols":1,"rows":2,"updatedAtMs":0} x)",
       false},
      {"array of six", R"([1,"t","/",1,2,0])", false},
      {"not JSON", "{\"version\":1,", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_saved_meta(c.text).has_value(), c.readable) << c.name;
  }
}

}  // namespace
}  // namespace quenda::journal

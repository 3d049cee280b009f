// Stand-ins for Claude Code and Codex, which cannot run here: Python scripts named like the real
// programs that write the files the real ones write, in the shapes detection reads, and stay until
// the file `stop` appears beside them.
#pragma once

#include <filesystem>
#include <string>

#include "process_support.h"

namespace quenda::terminal::testing {

inline constexpr const char* kClaudeSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr const char* kCodexSession = "0199a213-81c0-7800-8aa1-bbab2a035a53";

inline const char* kFakeClaude = R"(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
config = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ["HOME"], ".claude")
sessions = os.path.join(config, "sessions")
os.makedirs(sessions, exist_ok=True)
path = os.path.join(sessions, "%d.json" % os.getpid())
with open(path + ".tmp", "w") as f:
    json.dump({"pid": os.getpid(), "sessionId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
               "cwd": os.getcwd(), "kind": "interactive",
               "startedAt": int(time.time() * 1000), "status": "busy"}, f)
os.replace(path + ".tmp", path)
print("fake claude ready", flush=True)
while not os.path.exists(os.path.join(here, "stop")):
    time.sleep(0.05)
os.remove(path)
)";

// Holds its rollout file open unless FAKE_CLOSE_ROLLOUT is set.
inline const char* kFakeCodex = R"(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
config = os.environ.get("CODEX_HOME") or os.path.join(os.environ["HOME"], ".codex")
day = os.path.join(config, "sessions", "2026", "12", "16")
os.makedirs(day, exist_ok=True)
sid = "0199a213-81c0-7800-8aa1-bbab2a035a53"
rollout = open(os.path.join(day, "rollout-2026-12-16T02-00-00-%s.jsonl" % sid), "w")
rollout.write(json.dumps({"timestamp": "x", "type": "session_meta",
                          "payload": {"id": sid, "cwd": os.getcwd()}}) + "\n")
rollout.write(json.dumps({"type": "event_msg", "payload": {"type": "task_started"}}) + "\n")
rollout.flush()
if os.environ.get("FAKE_CLOSE_ROLLOUT"):
    rollout.close()
print("fake codex ready", flush=True)
while not os.path.exists(os.path.join(here, "stop")):
    time.sleep(0.05)
)";

// Writes `bin`/claude and `bin`/codex, run by the real interpreter.
inline void install_fake_agents(const std::filesystem::path& bin) {
  std::string shebang = "#!" + python_program() + "\n";
  write_executable(bin / "claude", shebang + kFakeClaude);
  write_executable(bin / "codex", shebang + kFakeCodex);
}

}  // namespace quenda::terminal::testing

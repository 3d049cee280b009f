// The process inspector over the real /proc of processes started here.
#include "workspace/terminal/inspector.h"

#include <gtest/gtest.h>

#include "process_support.h"
#include "support.h"

namespace quenda::terminal {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RunningProcess;
using testing::TempFolder;

TEST(ProcessInspector, three_level_tree_is_walked_in_discovery_order) {
  // Each ":" gives its shell something to do after its child. Without it a shell may replace
  // itself with its last command, and the tree would lose a level. Below the top process there are
  // then two shells and the sleep, three descendants in all.
  RunningProcess top("/bin/sh", {"sh", "-c", "sh -c 'sh -c \"sleep 100; :\"; :'; :"});
  ProcessInspector inspector;
  auto top_pid = static_cast<Pid>(top.pid());
  // Descendants are looked up afresh on each call, with no refresh in the loop, so the wait can
  // see the shells start one after another.
  ASSERT_TRUE(eventually([&] { return inspector.process_descendants(top_pid).size() == 3; }));
  std::vector<Pid> below = inspector.process_descendants(top_pid);
  EXPECT_EQ(inspector.process_children(top_pid), std::vector<Pid>{below[0]});
  EXPECT_EQ(inspector.process_children(below[0]), std::vector<Pid>{below[1]});
  EXPECT_EQ(inspector.process_children(below[1]), std::vector<Pid>{below[2]});
  // process_info answers from the table, which was first read when the inspector was made, perhaps
  // before the sleep existed. Without this refresh the lookup could come back empty.
  inspector.refresh_process_table();
  std::optional<ProcessInfo> sleeper = inspector.process_info(below[2]);
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(sleeper->name, "sleep");
  EXPECT_EQ(sleeper->parent, below[1]);
  EXPECT_EQ(sleeper->state, ProcessState::Sleeping);
}

TEST(ProcessInspector, name_with_parenthesis_and_blank_is_read_whole) {
  TempFolder folder;
  // The kernel puts the program's name in parentheses in the stat file without escaping it, so
  // this one reads "(a) b) S ...". A reader that stops at the first ")" would get the name "a" and
  // take "b)" for the state; the last ")" is the one that ends the name.
  fs::path program = folder.path() / "a) b";
  fs::copy_file("/bin/sleep", program);
  RunningProcess odd(program.string(), {"a) b", "100"});
  ProcessInspector inspector;
  auto pid = static_cast<Pid>(odd.pid());
  // Until the new process has run exec it still carries the name of the test program, so the loop
  // refreshes the table until both the name and the sleeping state have settled.
  ASSERT_TRUE(eventually([&] {
    inspector.refresh_process_table();
    auto info = inspector.process_info(pid);
    return info && info->name == "a) b" && info->state == ProcessState::Sleeping;
  }));
  std::optional<ProcessInfo> info = inspector.process_info(pid);
  EXPECT_EQ(info->display_name, "a) b");
  EXPECT_EQ(info->group, static_cast<Pid>(::getpgid(odd.pid())));
  EXPECT_EQ(inspector.process_name(pid), "a) b");
  // The stat file counts the start in clock ticks since boot, normally far below this bound.
  // Passing it takes a time counted from the epoch.
  EXPECT_GT(info->start_time, 1'600'000'000u);
}

TEST(ProcessInspector, deleted_executable_reports_the_path_it_started_from) {
  TempFolder folder;
  fs::path program = folder.path() / "vanishing";
  fs::copy_file("/bin/sleep", program);
  RunningProcess process(program.string(), {"vanishing", "100"});
  ProcessInspector inspector;
  auto pid = static_cast<Pid>(process.pid());
  // Before exec the link still points at the test program. Removing the copy too early would also
  // leave nothing to execute.
  ASSERT_TRUE(eventually([&] { return inspector.process_exe(pid) == program.string(); }));
  fs::remove(program);
  // Linux adds " (deleted)" to the exe link once the file is removed, so an exact match means that
  // the suffix was taken off.
  EXPECT_EQ(inspector.process_exe(pid), program.string());
}

TEST(ProcessInspector, details_keep_only_agent_variables_and_real_arguments) {
  // Of the five arguments the empty and the blank one are dropped, which leaves three. The ":"
  // keeps sh in place; if it became the sleep, its arguments would be those of sleep.
  RunningProcess process("/bin/sh", {"sh", "-c", "sleep 100; :", "", "   "},
                         {"CODEX_HOME=/first", "OTHER=1", "CODEX_HOME=/second", "CLAUDE_PROFILE=work",
                          "NOEQUALS"});
  ProcessInspector inspector;
  auto pid = static_cast<Pid>(process.pid());
  ASSERT_TRUE(eventually([&] {
    auto details = inspector.process_details(pid);
    return details && details->args.size() == 3;
  }));
  ProcessDetails details = *inspector.process_details(pid);
  EXPECT_EQ(details.args, (std::vector<std::string>{"sh", "-c", "sleep 100; :"}));
  // A repeated variable keeps its last value, so CODEX_HOME is "/second". OTHER is not an agent
  // variable and NOEQUALS has no "=", so neither appears.
  EXPECT_EQ(details.env, (std::map<std::string, std::string>{{"CLAUDE_PROFILE", "work"},
                                                             {"CODEX_HOME", "/second"}}));
  EXPECT_FALSE(details.exe.empty());
}

TEST(ProcessInspector, open_files_are_listed_once_and_without_pipes) {
  TempFolder folder;
  fs::path file = folder.path() / "held.txt";
  std::ofstream(file) << "x";
  // Descriptors 3 and 4 open the same file and are inherited by both sides of the pipeline, so a
  // list with one entry per descriptor would name it twice. The pipeline also gives each child a
  // pipe, which has no path in the file system.
  RunningProcess process("/bin/sh", {"sh", "-c", "exec 3<'" + file.string() + "' 4<'" + file.string() +
                                                     "' 5</dev/null; exec sleep 100 | cat"});
  ProcessInspector inspector;
  auto pid = static_cast<Pid>(process.pid());
  ASSERT_TRUE(eventually([&] {
    std::vector<Pid> children = inspector.process_children(pid);
    for (Pid child : children) {
      std::vector<std::string> files = inspector.process_open_files(child);
      if (std::count(files.begin(), files.end(), file.string()) == 1) return true;
    }
    return false;
  }));
  // Links to pipes read like "pipe:[123]", so requiring a leading slash shows that they were left
  // out.
  for (Pid child : inspector.process_children(pid)) {
    for (const std::string& path : inspector.process_open_files(child)) {
      EXPECT_TRUE(path.starts_with('/')) << path;
    }
  }
}

TEST(ProcessInspector, usage_needs_the_snapshot_and_falls_back_to_resident_memory) {
  RunningProcess process("/bin/sleep", {"sleep", "100"});
  ProcessInspector inspector;
  auto pid = static_cast<Pid>(process.pid());
  // No refresh is needed here: making the inspector reads the table, and this process was started
  // before that.
  std::optional<ProcessUsage> usage = inspector.process_usage(pid);
  ASSERT_TRUE(usage) << "the table was made after the start";
  EXPECT_GT(usage->memory_bytes, 0u);

  RunningProcess later("/bin/sleep", {"sleep", "100"});
  // Usage is answered from the table alone. An unknown process gives an empty result instead of a
  // fresh reading, until the next refresh.
  EXPECT_FALSE(inspector.process_usage(static_cast<Pid>(later.pid())))
      << "a process started after the last refresh is not in the snapshot";
  EXPECT_FALSE(inspector.process_info(static_cast<Pid>(later.pid())));
  inspector.refresh_process_table();
  EXPECT_TRUE(inspector.process_usage(static_cast<Pid>(later.pid())));

  // PID 1 belongs to another user in most containers; its usage comes from the snapshot anyway.
  EXPECT_TRUE(inspector.process_usage(1));
}

TEST(ProcessInspector, tree_refresh_reads_the_whole_tree_and_nothing_else) {
  RunningProcess top("/bin/sh", {"sh", "-c", "sh -c 'sleep 100; :'; :"});
  RunningProcess outside("/bin/sleep", {"sleep", "100"});
  ProcessInspector inspector;
  const auto top_pid = static_cast<Pid>(top.pid());
  ASSERT_TRUE(eventually([&] { return inspector.process_descendants(top_pid).size() == 2; }));
  const std::vector<Pid> below = inspector.process_descendants(top_pid);

  // The outside process started before the inspector, so the first full table could hold it. Its
  // absence below shows that a tree refresh replaces the table and does not add to it.
  inspector.refresh_process_trees({top_pid});
  for (Pid pid : {top_pid, below[0], below[1]}) EXPECT_TRUE(inspector.process_info(pid)) << "process " << pid;
  EXPECT_EQ(inspector.process_info(below[1])->parent, below[0]);
  EXPECT_FALSE(inspector.process_link(static_cast<Pid>(outside.pid()))) << "a process outside the trees was read";

  // What starts under a root after one refresh is found by the next.
  RunningProcess later("/bin/sh", {"sh", "-c", "sleep 100 & wait"});
  const auto later_pid = static_cast<Pid>(later.pid());
  ASSERT_TRUE(eventually([&] { return inspector.process_children(later_pid).size() == 1; }));
  // Every root still wanted must be named again, because each refresh starts from nothing. That is
  // why top_pid is passed along with the new root.
  inspector.refresh_process_trees({top_pid, later_pid});
  EXPECT_TRUE(inspector.process_info(inspector.process_children(later_pid)[0]));
  EXPECT_TRUE(inspector.process_info(top_pid)) << "a second root lost the first";

  // No roots means an empty table, not a full refresh.
  inspector.refresh_process_trees({});
  EXPECT_FALSE(inspector.process_link(top_pid)) << "a refresh of no trees kept an old reading";
}

TEST(ProcessInspector, cached_details_follow_a_new_start_time) {
  RunningProcess process("/bin/sleep", {"sleep", "100"});
  ProcessInspector inspector;
  auto pid = static_cast<Pid>(process.pid());
  ProcessDetailsCache cache;
  // The planted entry matches nothing the real process would report, so the answer tells whether
  // the cache or /proc was read. With start time 1 the entry matches and "/old" comes back; with 2
  // the process is read again and the entry overwritten. This keeps a reused PID from showing the
  // details of its predecessor.
  cache.entries[pid] = {1, ProcessDetails{"/old", {"old"}, {}}};
  EXPECT_EQ(process_details_cached(cache, inspector, pid, 1)->exe, "/old");
  std::optional<ProcessDetails> fresh = process_details_cached(cache, inspector, pid, 2);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->args, (std::vector<std::string>{"sleep", "100"}));
  EXPECT_EQ(cache.entries[pid].start_time, 2u);
}

TEST(ProcessInspector, stat_files_of_odd_shape_are_read_as_far_as_they_go) {
  // A process folder of our own making: the shapes /proc itself never shows on this machine.
  TempFolder root;
  auto stat = [&](const char* pid, const std::string& text) {
    fs::create_directories(root.path() / pid);
    std::ofstream(root.path() / pid / "stat") << text;
  };
  // After the name come state, parent, group, session, terminal and foreground group. Process 10
  // ends at its group, 11 has foreground group 0 and 12 has -1, so none of them yields one; 13
  // yields 77. Process 14 never closes its parenthesis, so not even a name can be read.
  stat("10", "10 (short) S 1 10");
  stat("11", "11 (zero) S 1 11 11 0 0 ");
  stat("12", "12 (minus) T 1 12 12 34816 -1 4194560");
  stat("13", "13 (fg) R 1 13 13 34816 77 4194560");
  stat("14", "14 (none S 1");
  ProcessInspector inspector(root.path());
  EXPECT_FALSE(inspector.process_foreground_group(10));
  // A line too short for the foreground group still gives the fields before it.
  EXPECT_EQ(inspector.process_name(10), "short");
  EXPECT_FALSE(inspector.process_foreground_group(11));
  EXPECT_FALSE(inspector.process_foreground_group(12));
  EXPECT_EQ(inspector.process_foreground_group(13), 77u);
  EXPECT_FALSE(inspector.process_name(14));
  EXPECT_FALSE(inspector.process_info(13)) << "too short for the snapshot";
}

}  // namespace
}  // namespace quenda::terminal

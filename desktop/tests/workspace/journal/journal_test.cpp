// The store of saved terminals over a real folder: history trims, the files' privacy, saves,
// forgetting and pruning, and what stands in place of a tag's files when it is no file of ours.
#include "workspace/journal/journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "lib/stderr_capture.h"

namespace quenda::journal {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with its contents at the end. Removal takes an error
// code because a destructor must not throw.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quenda-journal-XXXXXX").string();
    // mkdtemp writes the chosen name over the X letters, so it needs the string's own buffer. If
    // it fails, the path stays empty.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next line of a test runs.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps the permission bits and drops the file type. stat follows links, so for a link this is the
// mode of its target; a missing file gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

class Journal : public ::testing::Test {
 protected:
  TempFolder data;
  // Members are built in this order and destroyed in reverse: the path needs data, and the journal
  // is gone before its folder is deleted. The folder itself is not made here, so tests that put
  // files in it first create it.
  fs::path folder = data.path() / "terminals";
  // The function supplies the words of the marker that a reopened history gets.
  TerminalJournal journal{folder, [] { return std::string("reaberto"); }};
};

TEST_F(Journal, history_is_trimmed_only_past_two_mebibytes_and_at_a_line_start) {
  std::shared_ptr<HistoryFile> history = journal.open_history("t");
  ASSERT_TRUE(history);
  // Lines of 100 bytes make 2,097,000 come out even, so the filler ends in a line feed.
  std::string line(99, 'x');
  line += '\n';
  std::string filler;
  while (filler.size() < 2'097'000) filler += line;
  filler.resize(2'097'000);
  history->append(filler);
  // 2,097,000 and 152 make 2,097,152, exactly 2 MiB; the single z below is the first byte past it.
  history->append(std::string(152, 'y'));
  EXPECT_EQ(fs::file_size(folder / "t.log"), 2'097'152u) << "at the limit nothing is trimmed";

  history->append(std::string("z"));
  std::string kept = read_file(folder / "t.log");
  EXPECT_LE(kept.size(), kHistoryKept);
  // A line feed comes every 100 bytes, so moving the cut forward to the next line start costs less
  // than 100 bytes.
  EXPECT_GT(kept.size(), kHistoryKept - 100);
  std::string tail_of_whole = (filler + std::string(152, 'y') + "z");
  EXPECT_TRUE(tail_of_whole.ends_with(kept));
  // This is the last byte that was dropped. Had the cut fallen inside a line, it would be an x.
  EXPECT_EQ(tail_of_whole[tail_of_whole.size() - kept.size() - 1], '\n')
      << "the kept part starts right after a line feed";

  history->append(std::string("after"));
  EXPECT_TRUE(read_file(folder / "t.log").ends_with("zafter")) << "appends go on after the trim";
}

TEST_F(Journal, trim_without_a_line_feed_near_the_cut_keeps_the_whole_tail) {
  std::shared_ptr<HistoryFile> history = journal.open_history("t");
  // One byte past the limit, with no line feed anywhere: there is no line start to move to, so
  // exactly kHistoryKept bytes must stay.
  history->append(std::string(2'097'153, 'a'));
  EXPECT_EQ(fs::file_size(folder / "t.log"), kHistoryKept);
}

TEST_F(Journal, two_sessions_of_one_tag_keep_writing_the_same_file_across_trims) {
  std::shared_ptr<HistoryFile> first = journal.open_history("shared");
  std::shared_ptr<HistoryFile> second = journal.open_history("shared");
  ASSERT_TRUE(first && second);
  // Each thread gets its own shared pointer by value, and its letter marks its lines. The two
  // together write 6,144,000 bytes, far past 2 MiB, so trims happen while both are writing.
  auto writer = [](std::shared_ptr<HistoryFile> history, char mark) {
    std::string line(1023, mark);
    line += '\n';
    for (int i = 0; i < 3000; ++i) history->append(line);
  };
  std::thread a(writer, first, 'a'), b(writer, second, 'b');
  a.join();
  b.join();
  // Both threads have ended, so the order of these two lines is certain. They are then read back
  // through the path: a session still holding a file that a trim had replaced would be missing
  // here.
  first->append(std::string("last of first\n"));
  second->append(std::string("last of second\n"));

  std::string history = read_file(folder / "shared.log");
  EXPECT_LE(history.size(), kHistoryLimit);
  EXPECT_TRUE(history.ends_with("last of first\nlast of second\n"))
      << "a trim by one session must not cut the other off from the file";
  // A trim leaves a line start at the front, and the lines are 1024 bytes long, so each block must
  // end in a line feed. The two closing lines come to 29 bytes and never fill a block.
  for (std::size_t at = 0; at + 1024 <= history.size(); at += 1024) {
    ASSERT_TRUE(history[at + 1023] == '\n' || history.substr(at).starts_with("last"))
        << "lines of the two sessions are never interleaved, at " << at;
  }
}

TEST_F(Journal, folder_and_files_are_readable_by_the_user_only) {
  ::umask(022);
  // Under the umask set above, ordinary creation would give 0755 and 0644, so the private modes
  // can only come from the journal.
  std::shared_ptr<HistoryFile> history = journal.open_history("t");
  history->append(std::string("secret\n"));
  journal.save_meta_if_changed(saved_meta_of("t", "/", 80, 24, std::nullopt));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "t.log"), 0600u);
  EXPECT_EQ(mode_of(folder / "t.json"), 0600u);

  // Left open to everyone by an earlier version.
  history.reset();
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / "t.log").c_str(), 0644);
  // Opening the tag again is enough to tighten both the folder and the log that already exist.
  journal.open_history("t");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "t.log"), 0600u);
}

TEST_F(Journal, reopening_a_tag_marks_the_history_once_it_holds_output) {
  journal.open_history("t");
  EXPECT_EQ(read_file(folder / "t.log"), "") << "an empty history gets no marker";
  // The second opening still finds the file empty, so it adds no marker either; the output comes
  // after it.
  journal.open_history("t")->append(std::string("ls\n"));
  // A second journal over the same folder plays the next start of the program: it shares nothing
  // with the first but the files.
  TerminalJournal next_run{folder, [] { return std::string("reaberto"); }};
  next_run.open_history("t");
  // The reset comes before the marker, so colours or modes left on by the old output do not carry
  // into it. The label is dimmed, and the line ends with CR LF as a terminal needs.
  EXPECT_EQ(read_file(folder / "t.log"),
            "ls\n" + std::string(terminal_reset_sequence()) + "\x1b[2mreaberto\x1b[0m\r\n");
}

TEST_F(Journal, unchanged_metadata_is_not_rewritten) {
  journal.save_meta_if_changed(saved_meta_of("t", "/a", 80, 24, std::nullopt));
  std::string first = read_file(folder / "t.json");
  // With the file taken away by hand, a second write would show by bringing it back. The journal
  // compares with what it last saved, not with the disk.
  fs::remove(folder / "t.json");
  journal.save_meta_if_changed(saved_meta_of("t", "/a", 80, 24, std::nullopt));
  EXPECT_FALSE(fs::exists(folder / "t.json")) << "same signature: no write";
  journal.save_meta_if_changed(saved_meta_of("t", "/b", 80, 24, std::nullopt));
  EXPECT_NE(read_file(folder / "t.json").find("\"cwd\":\"/b\""), std::string::npos);
  EXPECT_NE(first.find("\"cwd\":\"/a\""), std::string::npos);
}

TEST_F(Journal, forgotten_tag_is_never_written_again_in_this_run) {
  // This handle is kept across the forget, as a terminal still running would keep it.
  std::shared_ptr<HistoryFile> live = journal.open_history("t");
  journal.save_meta_if_changed(saved_meta_of("t", "/a", 80, 24, std::nullopt));
  journal.forget("t");
  EXPECT_FALSE(fs::exists(folder / "t.log"));
  EXPECT_FALSE(fs::exists(folder / "t.json"));

  // The append on the old handle is dropped without an error, and it must not bring the file back.
  live->append(std::string("late output\n"));
  journal.save_meta_if_changed(saved_meta_of("t", "/b", 80, 24, std::nullopt));  // a late exit
  EXPECT_FALSE(journal.open_history("t"));
  EXPECT_FALSE(fs::exists(folder / "t.log"));
  EXPECT_FALSE(fs::exists(folder / "t.json"));
  EXPECT_EQ(journal.saved_history("t"), "");
  EXPECT_FALSE(journal.saved_meta("t"));
}

TEST_F(Journal, saved_history_starts_at_a_line_and_ends_with_the_reset) {
  fs::create_directories(folder);
  write_file(folder / "empty.log", "");
  write_file(folder / "ten.log", "0123456789");
  EXPECT_EQ(journal.saved_history("empty"), "");
  EXPECT_EQ(journal.saved_history("ten"), "0123456789" + std::string(terminal_reset_sequence()));
  EXPECT_EQ(terminal_reset_sequence().size(), 120u);

  // 2 MiB are read from inside the line "partial line": the replay starts after it.
  write_file(folder / "big.log",
             std::string(100, 'h') + "\npartial line\n" + std::string(kHistoryLimit - 13, 'b'));
  // The last kHistoryLimit bytes are the 13 bytes of partial line with its line feed, followed by
  // the b's. What comes before the first line feed read is dropped, so the b's alone are replayed.
  std::string replay = journal.saved_history("big");
  std::string expected = std::string(kHistoryLimit - 13, 'b') + std::string(terminal_reset_sequence());
  EXPECT_EQ(replay.size(), expected.size());
  // Equality sits inside EXPECT_TRUE so that a failure does not print two texts of 2 MiB; the
  // sizes are compared first for a readable message.
  EXPECT_TRUE(replay == expected) << "a truncated replay starts after the first line feed it read";
}

TEST_F(Journal, tags_that_are_not_safe_file_names_are_refused) {
  fs::create_directories(folder);
  for (const std::string& tag : std::vector<std::string>{"a b", "a!", std::string(81, 'a'), "", "../x"}) {
    // The file is really there, so a refusal comes from the tag and not from a missing file. The
    // tag ../x lands one level up, still inside the temporary folder.
    write_file(folder / (tag + ".log"), "x");
    EXPECT_FALSE(journal.accepts_tag(tag)) << tag;
    EXPECT_EQ(journal.history_bytes(tag), 0u) << tag;
    EXPECT_FALSE(journal.open_history(tag)) << tag;
  }
  // 80 characters are accepted and 81, in the list above, are not.
  EXPECT_TRUE(journal.accepts_tag(std::string(80, 'a')));
}

// The name of the one set-aside copy of `name` in `folder`, or "" when there is none or more.
std::string set_aside(const fs::path& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    // What follows the prefix varies, so the name has to be searched for and cannot be built.
    if (file.starts_with(name + ".damaged-")) found.push_back(file);
  }
  return found.size() == 1 ? found.front() : "";
}

TEST_F(Journal, unreadable_metadata_is_set_aside_instead_of_dropped) {
  fs::create_directories(folder);
  const std::string v2 = R"({"version":2,"tag":"v2","cwd":"/","cols":1,"rows":1,"updatedAtMs":0})";
  write_file(folder / "v2.json", v2);
  // Well formed and of version 1: its length, over 300,000 bytes, is what sets it apart from a
  // readable file.
  write_file(folder / "big.json", R"({"version":1,"tag":"big","cwd":")" + std::string(300'000, 'a') +
                                      R"(","cols":1,"rows":1,"updatedAtMs":0})");
  write_file(folder / "cut.json", R"({"version":1,"tag":"cut","cwd":"/ho)");
  // The tag inside differs from the file's name, and the file still counts as readable.
  write_file(folder / "ok.json", R"({"version":1,"tag":"other","cwd":"/","cols":1,"rows":1,"updatedAtMs":0})");
  StderrCapture log;
  for (const char* tag : {"v2", "big", "cut"}) {
    EXPECT_FALSE(journal.saved_meta(tag)) << tag;
    const std::string aside = set_aside(folder, std::string(tag) + ".json");
    EXPECT_NE(aside, "") << tag;
    EXPECT_FALSE(fs::exists(folder / (std::string(tag) + ".json"))) << tag;
  }
  // Setting aside keeps the original bytes, so nothing of a file with another version number is
  // lost.
  EXPECT_EQ(read_file(folder / set_aside(folder, "v2.json")), v2);
  EXPECT_TRUE(journal.saved_meta("ok"));
  // A file that does not exist is merely absent, which is not damage.
  EXPECT_FALSE(journal.saved_meta("missing"));
  const std::string said = log.finish();
  EXPECT_NE(said.find((folder / "cut.json").string() + " ilegivel (conteudo invalido): guardado como cut.json.damaged-"),
            std::string::npos)
      << said;
  // A prune keeps what was set aside: it is no tag file.
  journal.prune({});
  EXPECT_NE(set_aside(folder, "cut.json"), "");
}

TEST_F(Journal, history_is_never_written_or_read_through_a_link_fifo_or_device) {
  fs::create_directories(folder);
  TempFolder elsewhere;
  const fs::path outside = elsewhere.path() / "outside.txt";
  write_file(outside, "fora");
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, folder / "link.log");
  // This device never ends, and a FIFO without a writer blocks a plain open, so reading either
  // like an ordinary file would hang the test.
  fs::create_symlink("/dev/zero", folder / "zero.log");
  ASSERT_EQ(::mkfifo((folder / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(folder / "dir.log");

  StderrCapture log;
  for (const char* tag : {"link", "zero", "fifo", "dir"}) {
    EXPECT_FALSE(journal.open_history(tag)) << tag;
    // Answers at once, with no history, also for the FIFO.
    EXPECT_EQ(journal.saved_history(tag), "") << tag;
    EXPECT_EQ(journal.history_bytes(tag), 0u) << tag;
  }
  EXPECT_EQ(read_file(outside), "fora");
  // Opening a history sets its mode to 0600, so a link that was followed would show here even if
  // nothing had been written.
  EXPECT_EQ(mode_of(outside), 0644u);
  const std::string said = log.finish();
  EXPECT_NE(said.find("historico indisponivel em " + (folder / "link.log").string() + ": e um link simbolico"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("arquivo recusado: " + (folder / "fifo.log").string() + ": nao e um arquivo comum"),
            std::string::npos)
      << said;
}

TEST_F(Journal, prune_deletes_only_tag_files_outside_the_keep_set) {
  fs::create_directories(folder);
  // Beside the files of the tags a and b stand names that come close: one with a further ending,
  // one with a dot inside the tag, and one shaped like a temporary file.
  for (const char* name : {"a.log", "a.json", "b.log", "b.json", "b.log.bak", "x.y.json", "notes.txt",
                           ".b.json.42.0.tmp"}) {
    write_file(folder / name, "x");
  }
  journal.prune({"a"});
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  // The set puts the names in order, as a directory listing comes in none.
  EXPECT_EQ(left, (std::set<std::string>{"a.log", "a.json", "b.log.bak", "x.y.json", "notes.txt",
                                         ".b.json.42.0.tmp"}));
}

TEST_F(Journal, failed_atomic_write_leaves_the_old_file_and_no_temporary) {
  fs::create_directories(folder / "t.json");  // a folder where the file should go: rename fails
  fs::create_directories(folder / "t.json" / "inside");
  // A true result means failure here: the call hands back an error.
  EXPECT_TRUE(write_private_file_atomic(folder / "t.json", "{}"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // The one entry left is the folder t.json itself; a leftover temporary would make two.
  EXPECT_EQ(entries, 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace quenda::journal

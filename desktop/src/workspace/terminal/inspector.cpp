/*
 * Answers questions about processes from two sources: files under root_, parsed at the moment of
 * asking, and snapshot_, the map built by the last refresh. process_usage, process_info and
 * process_link need the process to be in that snapshot, while links, command lines, descriptors
 * and the foreground group are read live. A refresh fills a separate map first and then swaps it
 * in, so mutex_ guards just the snapshot and is not held while files are read. The root folder,
 * clock rate, page size and boot time are set in the constructor and then stay fixed, so they need
 * no lock.
 */
#include "workspace/terminal/inspector.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>
#include <system_error>

#include "lib/read_file.h"
#include "lib/utf8.h"

namespace quenda::terminal {

namespace {

namespace fs = std::filesystem;

// Bounds how many environment pieces process_details searches; a variable beyond this position is
// not found.
constexpr std::size_t kMaxEnvironmentEntries = 4096;
// 2^54 KiB times 1024 is 2^64, so a count below this bound converts to bytes without overflowing
// 64 bits.
constexpr std::uint64_t kMaxPssKib = std::uint64_t{1} << 54;
// Linux appends this to the target of an exe link once the running file has been unlinked, for
// instance by an upgrade.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kAgentVariables[] = {"CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE", "CODEX_HOME",
                                                "CODEX_PROFILE"};

// Returns the link's own text without following it, so a target that no longer exists still gives
// an answer. Errors go into the error code instead of being thrown.
std::optional<std::string> read_link(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  if (error || target.empty()) return std::nullopt;
  return lossy_utf8(target.native());
}

// Accepts a word only when all of it is a number that fits the type: "12" passes, while "12a", an
// empty word, a leading "+" and, for unsigned types, "-1" give nothing.
template <class Number>
std::optional<Number> parse_number(std::string_view word) {
  Number value{};
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The words are views into the text, so the caller must keep that text alive and unchanged while
// it uses them. Runs of blanks produce no empty words.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The stat file's name (between the first "(" and the last ")") and the fields after it.
struct StatFile {
  std::string name;
  std::vector<std::string> fields;  // fields[0] is the state letter
};

// A process may have blanks and parentheses in its name, so the text is cut at the outermost pair
// before splitting. "7 (a) b) S 1" gives the name "a) b" and the fields "S" and "1". The pieces
// are copied, so the result outlives the text.
std::optional<StatFile> parse_stat(std::string_view text) {
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatFile stat;
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  for (std::string_view word : split_blanks(text.substr(close + 1))) stat.fields.emplace_back(word);
  return stat;
}

// The parts of a stat file the questions need.
struct StatReading {
  std::string name;
  ProcessState state = ProcessState::Other;
  Pid group = 0;
  std::optional<Pid> foreground_group;
};

// Uninterruptible waits (D) and idle kernel threads (I) count as sleeping, a stop by a tracer (t)
// as stopped, and a dead process (X, x) as a zombie.
ProcessState state_of_letter(char letter) {
  switch (letter) {
    case 'R': return ProcessState::Running;
    case 'S': case 'D': case 'I': return ProcessState::Sleeping;
    case 'T': case 't': return ProcessState::Stopped;
    case 'Z': case 'X': case 'x': return ProcessState::Zombie;
    default: return ProcessState::Other;
  }
}

// Needs three fields, because the process group is the third one and a reading without it is
// rejected. The foreground group is optional and its absence does not fail the reading.
std::optional<StatReading> read_stat(const fs::path& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  std::optional<StatFile> stat = parse_stat(*text);
  if (!stat || stat->fields.size() < 3) return std::nullopt;
  StatReading reading;
  reading.name = lossy_utf8(stat->name);
  reading.state = state_of_letter(stat->fields[0].empty() ? '?' : stat->fields[0][0]);
  std::optional<Pid> group = parse_number<Pid>(stat->fields[2]);
  if (!group) return std::nullopt;
  reading.group = *group;
  if (stat->fields.size() >= 6) {
    // Parsed as signed because the kernel writes -1 here for a process without a controlling
    // terminal; that and 0 both leave the group absent.
    std::optional<std::int32_t> foreground = parse_number<std::int32_t>(stat->fields[5]);
    if (foreground && *foreground > 0) reading.foreground_group = static_cast<Pid>(*foreground);
  }
  return reading;
}

// NUL-separated pieces, trimmed, without the empty ones.
std::vector<std::string> read_pieces(const fs::path& path) {
  std::vector<std::string> pieces;
  std::optional<std::string> bytes = read_file(path);
  if (!bytes) return pieces;
  std::size_t start = 0;
  // The comparison includes the size itself, so a last piece without a closing NUL is still taken.
  // Start then becomes size + 1, which ends the loop.
  while (start <= bytes->size()) {
    std::size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    std::string piece = lossy_utf8(std::string_view(*bytes).substr(start, end - start));
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(piece.begin(), piece.end(), blank);
    auto last = std::find_if_not(piece.rbegin(), piece.rend(), blank).base();
    // For a piece that is empty or all blanks the two searches meet or cross, and nothing is
    // added. Dropped pieces shift later ones: "sh", "", "x" becomes two entries.
    if (first < last) pieces.emplace_back(first, last);
    start = end + 1;
  }
  return pieces;
}

std::string file_name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Tests by division before multiplying, since an unsigned product would otherwise wrap to a small,
// plausible value.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Gives the boot moment in seconds since the epoch. When it cannot be read the result is 0, and
// start times then count from boot instead.
std::uint64_t read_boot_time(const fs::path& root) {
  std::optional<std::string> text = read_file(root / "stat");
  if (!text) return 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("btime ")) return parse_number<std::uint64_t>(line.substr(6)).value_or(0);
  }
  return 0;
}

}  // namespace

ProcessInspector::ProcessInspector(fs::path root) : root_(std::move(root)) {
  // A failed sysconf returns -1, which leaves the default from the class in place and keeps the
  // later division by the tick rate away from zero.
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) ticks_per_second_ = ticks;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) page_size_ = page;
  // Must come before the refresh, which adds the boot time to the start time of each entry.
  boot_time_ = read_boot_time(root_);
  refresh_process_table();
}

// Reads one process without touching the snapshot, so it needs no lock. A number that cannot be
// parsed counts as 0 and does not discard the entry.
std::optional<ProcessInspector::Entry> ProcessInspector::read_entry(Pid pid) const {
  std::optional<std::string> text = read_file(root_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  std::optional<StatFile> stat = parse_stat(*text);
  // Fields after the name: 2 parent, 12 and 13 user and system ticks, 20 start ticks, 22 pages.
  if (!stat || stat->fields.size() < 22) return std::nullopt;
  // Takes the field's position counted from 1 and turns it into an index; the size check above
  // covers positions up to 22.
  auto number = [&](std::size_t field) {
    return parse_number<std::uint64_t>(stat->fields[field - 1]).value_or(0);
  };
  auto ticks = static_cast<std::uint64_t>(ticks_per_second_);
  Entry entry;
  entry.parent = static_cast<Pid>(number(2));
  // With 150 user and 50 system ticks at 100 ticks a second this is 200 * 1000 / 100 = 2000 ms.
  // Multiplying first keeps the fractions of a second.
  entry.cpu_ms = saturating_multiply(number(12) + number(13), 1000) / ticks;
  // Whole seconds: 12345 ticks at 100 a second place the start 123 seconds after boot.
  entry.start_time = boot_time_ + number(20) / ticks;
  entry.resident_bytes = saturating_multiply(number(22), static_cast<std::uint64_t>(page_size_));
  entry.name = lossy_utf8(stat->name);
  entry.state = stat->fields[0].empty() ? '?' : stat->fields[0][0];
  return entry;
}

// The kernel keeps a list of children for each thread, so the lists of all threads are merged; the
// set orders them and removes duplicates. An empty set means a list was read and held nothing,
// which callers treat differently from no answer.
std::optional<std::set<Pid>> ProcessInspector::read_children(Pid pid) const {
  std::set<Pid> children;
  bool read_any = false;
  fs::path tasks = root_ / std::to_string(pid) / "task";
  std::error_code error;
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::optional<std::string> text = read_file(it->path() / "children");
    if (!text) continue;
    read_any = true;
    for (std::string_view word : split_blanks(*text)) {
      // The number parser refuses a plus sign, so it is taken off first.
      if (word.starts_with('+')) word.remove_prefix(1);
      std::optional<Pid> child = parse_number<Pid>(word);
      if (child && *child != pid) children.insert(*child);
    }
  }
  if (!read_any) return std::nullopt;
  return children;
}

// Entries whose name is not a number are skipped, as are processes that end between the listing
// and the reading of their stat file.
void ProcessInspector::refresh_process_table() {
  std::map<Pid, Entry> fresh;
  std::error_code error;
  for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    std::optional<Pid> pid = parse_number<Pid>(it->path().filename().native());
    if (!pid) continue;
    if (std::optional<Entry> entry = read_entry(*pid)) fresh.emplace(*pid, std::move(*entry));
  }
  // The lock is declared after the map, so it is released first and the old entries are freed
  // without holding up other threads.
  std::lock_guard lock(mutex_);
  snapshot_.swap(fresh);
}

void ProcessInspector::refresh_process_trees(const std::vector<Pid>& roots) {
  std::map<Pid, Entry> fresh;
  for (Pid root : roots) {
    // Depth first, as process_descendants walks, with the same bounds.
    std::vector<std::pair<Pid, std::size_t>> pending{{root, 0}};
    std::size_t read = 0;
    // The count starts at 0 and includes the root, so a tree may hold the root plus
    // kMaxDescendants processes. Each root has its own count.
    while (!pending.empty() && read <= kMaxDescendants) {
      const auto [pid, depth] = pending.back();
      pending.pop_back();
      // Roots may repeat or lie under one another; a process already read is neither read again
      // nor walked again.
      if (fresh.contains(pid)) continue;
      std::optional<Entry> entry = read_entry(pid);
      if (!entry) continue;
      fresh.emplace(pid, std::move(*entry));
      ++read;
      // A process at the depth limit is kept, but its children are not looked up.
      if (depth >= kMaxDescendantDepth) continue;
      std::optional<std::set<Pid>> children = read_children(pid);
      // No list of children to read (a kernel without them, or the process ending this moment):
      // a reading of every process finds them all the same.
      if (!children) return refresh_process_table();
      // Pushed in descending order so that the smallest pid is popped first.
      for (auto child = children->rbegin(); child != children->rend(); ++child) pending.emplace_back(*child, depth + 1);
    }
  }
  std::lock_guard lock(mutex_);
  snapshot_.swap(fresh);
}

// Prefers the kernel's live lists and searches the snapshot's parent links only when none can be
// read. The fallback therefore sees just what the last refresh held.
std::vector<Pid> ProcessInspector::process_children(Pid pid) const {
  if (std::optional<std::set<Pid>> children = read_children(pid)) return {children->begin(), children->end()};
  std::set<Pid> children;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [other, entry] : snapshot_) {
      if (entry.parent == pid && other != pid) children.insert(other);
    }
  }
  return {children.begin(), children.end()};
}

// Joins two moments: proportional memory is read now, while CPU time and the resident size used as
// a fallback date from the last refresh. Even with a readable memory file, a process outside the
// snapshot gets no answer.
std::optional<ProcessUsage> ProcessInspector::process_usage(Pid pid) const {
  std::optional<std::uint64_t> pss;
  if (std::optional<std::string> text = read_file(root_ / std::to_string(pid) / "smaps_rollup")) {
    std::istringstream lines(*text);
    std::string line;
    while (!pss && std::getline(lines, line)) {
      std::vector<std::string_view> words = split_blanks(line);
      if (words.size() < 2 || words[0] != "Pss:") continue;
      std::optional<std::uint64_t> kib = parse_number<std::uint64_t>(words[1]);
      if (kib && *kib < kMaxPssKib) pss = *kib * 1024;
    }
  }
  std::lock_guard lock(mutex_);
  auto found = snapshot_.find(pid);
  if (found == snapshot_.end()) return std::nullopt;
  return ProcessUsage{saturating_multiply(found->second.cpu_ms, 1'000'000),
                      pss.value_or(found->second.resident_bytes)};
}

// Name, state and group come from a fresh stat reading when there is one; parent and start time
// come from the snapshot.
std::optional<ProcessInfo> ProcessInspector::process_info(Pid pid) const {
  std::optional<StatReading> stat = read_stat(root_ / std::to_string(pid) / "stat");
  std::optional<std::string> exe = process_exe(pid);
  std::lock_guard lock(mutex_);
  auto found = snapshot_.find(pid);
  if (found == snapshot_.end()) return std::nullopt;
  const Entry& entry = found->second;
  ProcessInfo info;
  info.pid = pid;
  info.name = stat ? stat->name : entry.name;
  info.state = stat ? stat->state : state_of_letter(entry.state);
  std::string exe_name = exe ? file_name_of(*exe) : std::string();
  info.display_name = exe_name.empty() ? info.name : exe_name;
  info.parent = entry.parent;
  info.start_time = entry.start_time;
  // Without a reading the process is taken to lead its own group.
  info.group = stat ? stat->group : pid;
  return info;
}

std::optional<ProcessLink> ProcessInspector::process_link(Pid pid) const {
  std::lock_guard lock(mutex_);
  auto found = snapshot_.find(pid);
  if (found == snapshot_.end()) return std::nullopt;
  return ProcessLink{found->second.parent, found->second.start_time};
}

std::optional<ProcessLink> ProcessInspector::read_process_link(Pid pid) const {
  std::optional<Entry> entry = read_entry(pid);
  if (!entry) return std::nullopt;
  return ProcessLink{entry->parent, entry->start_time};
}

// The executable's name is preferred because the kernel cuts its short name to 15 bytes.
std::optional<std::string> ProcessInspector::process_name(Pid pid) const {
  std::optional<StatReading> stat = read_stat(root_ / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  if (std::optional<std::string> exe = process_exe(pid)) {
    std::string name = file_name_of(*exe);
    if (!name.empty()) return name;
  }
  return stat->name;
}

std::optional<std::string> ProcessInspector::process_exe(Pid pid) const {
  std::optional<std::string> target = read_link(root_ / std::to_string(pid) / "exe");
  if (target && target->ends_with(kDeletedSuffix)) target->resize(target->size() - kDeletedSuffix.size());
  return target;
}

std::optional<std::string> ProcessInspector::process_cwd(Pid pid) const {
  return read_link(root_ / std::to_string(pid) / "cwd");
}

std::vector<std::string> ProcessInspector::process_open_files(Pid pid) const {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::directory_iterator it(root_ / std::to_string(pid) / "fd", error), end;
       !error && it != end; it.increment(error)) {
    std::optional<std::string> target = read_link(it->path());
    // Sockets, pipes and other anonymous descriptors have targets such as "pipe:[123]", which do
    // not begin with a slash.
    if (target && target->starts_with('/')) files.push_back(std::move(*target));
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::optional<ProcessDetails> ProcessInspector::process_details(Pid pid) const {
  fs::path folder = root_ / std::to_string(pid);
  ProcessDetails details;
  details.exe = process_exe(pid).value_or("");
  details.args = read_pieces(folder / "cmdline");
  // Either one is enough: the exe link of another user's process is often unreadable while its
  // command line can be read.
  if (details.exe.empty() && details.args.empty()) return std::nullopt;
  std::vector<std::string> environment = read_pieces(folder / "environ");
  if (environment.size() > kMaxEnvironmentEntries) environment.resize(kMaxEnvironmentEntries);
  for (const std::string& piece : environment) {
    std::size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    std::string_view name = std::string_view(piece).substr(0, equals);
    if (std::find(std::begin(kAgentVariables), std::end(kAgentVariables), name) !=
        std::end(kAgentVariables)) {
      // Only the first equals sign separates, so "CODEX_HOME=/a=b" keeps the value "/a=b". If a
      // name occurs twice, the later value wins.
      details.env[std::string(name)] = piece.substr(equals + 1);
    }
  }
  return details;
}

std::optional<Pid> ProcessInspector::process_foreground_group(Pid pid) const {
  std::optional<StatReading> stat = read_stat(root_ / std::to_string(pid) / "stat");
  return stat ? stat->foreground_group : std::nullopt;
}

// Asks process_children at each step, so the walk follows live lists where they exist. A process
// is listed when it is discovered, before its own children are.
std::vector<Pid> ProcessInspector::process_descendants(Pid pid) const {
  std::vector<Pid> found;
  std::set<Pid> seen;
  std::vector<std::pair<Pid, std::size_t>> stack{{pid, 0}};
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    if (depth >= kMaxDescendantDepth) continue;
    for (Pid child : process_children(current)) {
      // Checked before adding, so the result stops at exactly the limit, even in the middle of one
      // list of children.
      if (found.size() >= kMaxDescendants) return found;
      // The starting process is not in the seen set and needs its own test. Both tests keep a
      // reused pid from turning the walk into a cycle.
      if (child == pid || !seen.insert(child).second) continue;
      found.push_back(child);
      stack.emplace_back(child, depth + 1);
    }
  }
  return found;
}

ProcessInspector& shared_process_inspector() {
  // Never destroyed: threads that outlive main may still ask it.
  static ProcessInspector* inspector = new ProcessInspector();
  return *inspector;
}

std::optional<ProcessDetails> process_details_cached(ProcessDetailsCache& cache,
                                                     const ProcessInspector& inspector, Pid pid,
                                                     std::uint64_t start_time) {
  auto found = cache.entries.find(pid);
  // A different start time means the pid now belongs to another process, so the old details must
  // not be returned.
  if (found != cache.entries.end() && found->second.start_time == start_time) {
    return found->second.details;
  }
  std::optional<ProcessDetails> details = inspector.process_details(pid);
  // An absent answer is stored too, so a process that cannot be read is not tried again while its
  // start time stays the same.
  cache.entries[pid] = ProcessDetailsCache::Entry{start_time, details};
  return details;
}

}  // namespace quenda::terminal

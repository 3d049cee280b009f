// The onion key file in a real temporary state folder.
#include "identity/onion_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pairing/code.h"
#include "support.h"

namespace quenda::tunnel::identity {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::error_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The first call makes the folder and the key, and the second must load the same key without
// touching the file.
TEST(OnionKey, fresh_folder_gets_one_private_key_that_stays) {
  TempDir dir;
  fs::path key = dir.path() / "tor" / "onion.key";
  auto made = load_or_create_onion_key(key);
  // 32 bytes of seed are 43 characters of unpadded base64url, and the line break makes 44.
  EXPECT_EQ(fs::file_size(key), 44u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // One entry in the folder means that no temporary file was left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
  std::string content = read_file(key);
  EXPECT_EQ(load_or_create_onion_key(key).service_id(), made.service_id());
  EXPECT_EQ(read_file(key), content);

  const std::string& id = made.service_id();
  // A version 3 onion address encodes 35 bytes: key, checksum and version. That is 280 bits, or 56
  // base32 characters of five bits.
  EXPECT_EQ(id.size(), 56u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  // The last byte is the version, 3, whose low five bits give the letter at index 3 of the
  // alphabet.
  EXPECT_EQ(id.back(), 'd');
  EXPECT_TRUE(pairing::valid_onion(made.address() + ":443"));
  std::string blob = made.tor_blob();
  // 64 bytes in base64 are 22 groups of four characters. The last group holds a single byte, hence
  // the two padding signs.
  EXPECT_EQ(blob.size(), 88u);
  EXPECT_TRUE(blob.ends_with("=="));
}

// A damaged key must not be replaced, because a new one would change the onion address that others
// already know.
TEST(OnionKey, key_file_that_is_loose_linked_or_damaged_is_refused_not_replaced) {
  std::string seed_text = base64url(Bytes(32, 7));
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;
    std::string error;
  } cases[] = {
      {"blank lines after the text",
       [&](const fs::path& key) { write_file(key, seed_text + "\n\n\n\n"); }, ""},
      {"mode 0640",
       [&](const fs::path& key) {
         write_file(key, seed_text + "\n");
         // Set after writing, since the umask would remove the group bit from a new file.
         fs::permissions(key, fs::perms(0640));
       },
       "onion key file must be private (0600): got 0640"},
      {"link to a valid key",
       [&](const fs::path& key) {
         write_file(key.parent_path() / "real", seed_text + "\n");
         fs::permissions(key.parent_path() / "real", fs::perms(0600));
         // The target would load if it were opened directly, so the link alone causes the refusal.
         fs::create_symlink(key.parent_path() / "real", key);
       },
       "onion key file is corrupt: not a regular file"},
      {"padding", [&](const fs::path& key) { write_file(key, base64(Bytes(32, 7))); },
       "onion key file is corrupt"},
      {"300 bytes", [&](const fs::path& key) { write_file(key, std::string(300, 'A')); },
       "onion key file is corrupt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path key = dir.path() / "tor" / "onion.key";
    fs::create_directories(key.parent_path());
    ::umask(077);
    c.plant(key);
    // Empty for a link, so its contents are not compared below.
    std::string before = fs::is_symlink(key) ? "" : read_file(key);
    std::string error = error_of([&] {
      auto loaded = load_or_create_onion_key(key);
      // Reached only when the key loads; it must then be the key of the planted seed.
      EXPECT_EQ(loaded.service_id(), OnionKey::from_seed(Bytes(32, 7)).service_id());
    });
    EXPECT_EQ(error, c.error) << c.what;
    if (!before.empty()) {
      EXPECT_EQ(read_file(key), before) << c.what;
    }
  }
}

// The folder is checked as well as the file: a linked folder would put the key, or take one, from
// somewhere else.
TEST(OnionKey, linked_folder_or_relative_path_is_refused_before_any_write) {
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "tor");
  EXPECT_EQ(error_of([&] { load_or_create_onion_key(dir.path() / "tor" / "onion.key"); }),
            "tor state path cannot be a symbolic link: " + (dir.path() / "tor").native());
  // The refusal came before anything was created through the link.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // A key in the folder the link points to is not taken for ours either.
  write_file(dir.path() / "elsewhere" / "onion.key", base64url(Bytes(32, 7)) + "\n");
  // With the right mode and content the key itself is acceptable, which leaves the linked folder
  // as the reason.
  fs::permissions(dir.path() / "elsewhere" / "onion.key", fs::perms(0600));
  EXPECT_EQ(error_of([&] { load_or_create_onion_key(dir.path() / "tor" / "onion.key"); }),
            "tor state path cannot be a symbolic link: " + (dir.path() / "tor").native());
  EXPECT_EQ(error_of([] { load_or_create_onion_key("tor/onion.key"); }),
            "onion key path must be absolute");
}

}  // namespace
}  // namespace quenda::tunnel::identity

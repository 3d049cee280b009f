// Update packages are checked against keys and signatures made by minisign itself, so the reader
// follows the format as the signing tool writes it, in both of its signature kinds.
#include "host/plugins/update_signature.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using host::update::Refusal;

namespace {

std::string read_text(const fs::path& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before a later command or check reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Single quotes keep the shell from splitting or expanding the text. This holds as long as the
// text has no single quote of its own.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

void run(const std::string& command) {
  // With its input from /dev/null the tool cannot wait for someone to type. A failed ASSERT leaves
  // just this function, so the caller goes on even after a command that failed.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// Two minisign key pairs and a package, in a folder of the test's own.
class UpdateSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id gives test programs that run at the same time separate folders. Below, -W
    // makes the keys without a password, so signing has nothing to ask for.
    dir_ = new fs::path(fs::temp_directory_path() / ("quenda-signature-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    for (const char* name : {"release", "stranger"}) {
      run("minisign -G -W -f -p " + quoted((*dir_ / (std::string(name) + ".pub")).string()) + " -s " +
          quoted((*dir_ / (std::string(name) + ".key")).string()));
    }
    write_text(*dir_ / "package", "#!/bin/sh\necho nova versao\n");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static fs::path at(const std::string& name) { return *dir_ / name; }

  // Signs `file` with the key `signer`, prehashed unless `legacy`; answers the signature text.
  static std::string sign(const fs::path& file, const std::string& signer, const std::string& comment,
                          bool legacy = false) {
    // The signature lies beside the file, and signing the same file again writes over it; a text
    // returned earlier is not touched.
    const fs::path signature = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(at(signer + ".key").string()) + " -m " +
        quoted(file.string()) + " -x " + quoted(signature.string()) + " -t " + quoted(comment));
    return read_text(signature);
  }

  static host::update::PublicKey key(const std::string& name) {
    auto key = host::update::parse_public_key(read_text(at(name + ".pub")));
    EXPECT_TRUE(key.has_value()) << name;
    // A key that did not parse has been reported by now; an empty one lets the test go on to its
    // other checks.
    return key.value_or(host::update::PublicKey{});
  }

  static Refusal verify(const std::string& signature_text, const fs::path& file, const std::string& version,
                        const std::string& key_name = "release") {
    auto signature = host::update::parse_signature(signature_text);
    // Turning a parse failure into a Refusal lets a table of cases expect one kind of value for
    // both steps, parsing and verifying.
    if (!signature) return Refusal::malformed_signature;
    return host::update::verify_file(key(key_name), *signature, file, version);
  }

  static fs::path* dir_;
};

fs::path* UpdateSignature::dir_ = nullptr;

// Flips one bit of the byte at `offset` of the Base64 line `line` (0-based) of a signature text,
// keeping it valid Base64 of the same length.
std::string flip_in_line(const std::string& text, int line, std::size_t offset) {
  std::string out = text;
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = out.find('\n', start) + 1;
  char& c = out[start + offset];
  // The character becomes A, or B where it was A already, so it always changes and stays in the
  // Base64 alphabet.
  c = c == 'A' ? 'B' : 'A';
  return out;
}

TEST_F(UpdateSignature, good_signatures_of_both_kinds_pass) {
  for (bool legacy : {false, true}) {
    const std::string signature = sign(at("package"), "release", "timestamp:1 version:0.2.6 file:package", legacy);
    EXPECT_EQ(verify(signature, at("package"), "0.2.6"), Refusal::none) << (legacy ? "legacy" : "prehashed");
    EXPECT_EQ(host::update::parse_signature(signature)->prehashed, !legacy);
  }
}

TEST_F(UpdateSignature, key_and_signature_are_read_in_the_forms_the_settings_and_feeds_use) {
  const std::string key_file = read_text(at("release.pub"));
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(key_file.data()), key_file.size());
  const std::string base64_key = encoded;
  g_free(encoded);
  const std::string key_line = key_file.substr(key_file.find('\n') + 1);
  for (const std::string& form : {key_file, base64_key, key_line}) {
    auto parsed = host::update::parse_public_key(form);
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_EQ(parsed->id, key("release").id);
  }
  const std::string signature = sign(at("package"), "release", "version:0.2.6");
  encoded = g_base64_encode(reinterpret_cast<const guchar*>(signature.data()), signature.size());
  EXPECT_EQ(verify(encoded, at("package"), "0.2.6"), Refusal::none);
  g_free(encoded);
  // Dropping four Base64 characters takes three bytes off the front and leaves valid Base64, so
  // the last form has to be refused for what it decodes to.
  for (const std::string& bad : {std::string(), std::string("not a key"), key_line.substr(4)}) {
    EXPECT_FALSE(host::update::parse_public_key(bad).has_value()) << bad;
  }
}

TEST_F(UpdateSignature, forged_packages_are_refused) {
  const std::string good = sign(at("package"), "release", "timestamp:1 version:0.2.6 file:package");
  fs::copy_file(at("package"), at("changed"), fs::copy_options::overwrite_existing);
  std::string changed = read_text(at("changed"));
  // Byte 3 is the b of /bin, which becomes c; the length of the file stays the same.
  changed[3] ^= 0x01;
  write_text(at("changed"), changed);

  std::string altered_comment = good;
  // 13 is the length of version:0.2.6, so one digit changes and both signatures stay as they were.
  altered_comment.replace(altered_comment.find("version:0.2.6"), 13, "version:0.2.7");

  // The next three files are plain copies of the package, so their refusals come from the key or
  // the trusted comment and not from the bytes.
  fs::copy_file(at("package"), at("older"), fs::copy_options::overwrite_existing);
  const std::string older = sign(at("older"), "release", "timestamp:1 version:0.2.4 file:older");
  fs::copy_file(at("package"), at("unnamed"), fs::copy_options::overwrite_existing);
  const std::string unnamed = sign(at("unnamed"), "release", "timestamp:1 file:unnamed");
  fs::copy_file(at("package"), at("stranger-signed"), fs::copy_options::overwrite_existing);
  const std::string stranger = sign(at("stranger-signed"), "stranger", "version:0.2.6");

  struct Case {
    const char* what;
    std::string signature;
    fs::path file;
    Refusal expected;
  };
  const std::vector<Case> cases = {
      {"another key", stranger, at("stranger-signed"), Refusal::other_key},
      {"one flipped bit in the file", good, at("changed"), Refusal::forged_file},
      {"one flipped byte in the file signature", flip_in_line(good, 1, 30), at("package"), Refusal::forged_file},
      {"one flipped byte in the global signature", flip_in_line(good, 3, 10), at("package"), Refusal::forged_comment},
      {"a trusted comment naming another version", altered_comment, at("package"), Refusal::forged_comment},
      {"an older package, validly signed", older, at("older"), Refusal::other_version},
      {"a trusted comment naming no version", unnamed, at("unnamed"), Refusal::unnamed_version},
      {"a signature cut short", good.substr(0, good.size() / 2), at("package"), Refusal::malformed_signature},
      {"a missing file", good, at("no-such-file"), Refusal::unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.signature, c.file, "0.2.6"), c.expected) << c.what;
}

TEST_F(UpdateSignature, the_version_is_read_as_a_whole_field_of_the_trusted_comment) {
  EXPECT_EQ(host::update::trusted_version("timestamp:1 version:0.2.6 file:x"), "0.2.6");
  EXPECT_EQ(host::update::trusted_version("version:1.0.0"), "1.0.0");
  // Here version: sits inside a longer word, so a plain text search would find it; the field has
  // to start at the beginning of a word. An empty answer means that no version is named.
  EXPECT_EQ(host::update::trusted_version("subversion:1.0.0 file:x"), "");
  EXPECT_EQ(host::update::trusted_version("timestamp:1 file:x"), "");
}

}  // namespace

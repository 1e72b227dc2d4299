/*
 * Checks minisign verification against fixture files and against signatures made on the spot by
 * the test signer. Each case goes through verify, which parses the key, then the signature, then
 * checks the data and version, and returns the first error it meets. The failing rows each spoil
 * one input of a good set, so the error text shows which check refused it.
 */
#include "account/minisign.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fakes/peers/release_feed.hpp"

namespace duz::account {
namespace {

std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes exactly as signed. A file that cannot be opened gives an empty
  // string, not an error, which is why the test asserts that the artefact is not empty.
  std::ifstream in(std::string(DUZ_FIXTURES) + "/updater/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The forms the feed and the build carry: the Base64 of the whole files.
std::string b64(const std::string& s) { return fakes::base64(s); }

// The order decides which error a caller sees: a bad key is reported before the signature is even
// parsed. The default version is the one the fixture signatures were made for.
tl::expected<void, std::string> verify(const std::string& data, const std::string& key_b64, const std::string& sig_b64,
                                       const std::string& version = "0.1.6") {
  auto key = parse_minisign_key(key_b64);
  if (!key) return tl::unexpected(key.error());
  auto sig = parse_minisign_signature(sig_b64);
  if (!sig) return tl::unexpected(sig.error());
  return verify_minisign(data, *key, *sig, version);
}

// Flips one byte of line `line` (0-based) of a text file, at `column`.
std::string flip(std::string text, int line, std::size_t column) {
  std::size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
  text[pos + column] ^= 0x01;
  return text;
}

TEST(Minisign, FixturesOfDebiansMinisignAndTheirFaults) {
  const std::string data = fixture("artefact.bin");
  const std::string key = b64(fixture("key.pub"));
  const std::string prehashed = fixture("artefact.bin.minisig");
  const std::string legacy = fixture("artefact.bin.legacy.minisig");
  ASSERT_FALSE(data.empty());

  std::string flipped_data = data;
  // The artefact must stay at least 1235 bytes long for this index to be valid.
  flipped_data[1234] ^= 0x40;
  std::string other_algorithm = prehashed;
  {
    // "ED" -> "EC" inside the signature line's Base64: re-encode the decoded line.
    bool ok = false;
    auto lines_start = other_algorithm.find('\n') + 1;
    auto lines_end = other_algorithm.find('\n', lines_start);
    std::string raw = base64_decode_text(other_algorithm.substr(lines_start, lines_end - lines_start), &ok);
    ASSERT_TRUE(ok);
    // Only this byte changes and the length stays the same, so the line still decodes and the
    // refusal has to come from the algorithm check.
    raw[1] = 'C';
    other_algorithm.replace(lines_start, lines_end - lines_start, b64(raw));
  }
  // Drops the last line. The search starts before the final newline, so it finds the one that ends
  // the line before: in "a\nb\nc\n", of size 6, it starts at 4, finds 3 and keeps "a\nb\n". The
  // file must end with a newline.
  std::string missing_line = prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1);

  struct Row {
    const char* name;
    std::string data, key, sig, version;
    bool ok;
    // A part of the expected message, not the whole of it; not looked at for rows that should
    // pass.
    const char* error;
  };
  // Both signature forms must pass and both must notice a changed byte. The last row shows that
  // the version is compared whole: "0.1" must not be accepted just because "0.1.6" begins with it.
  const std::vector<Row> rows = {
      {"prehashed", data, key, b64(prehashed), "0.1.6", true, ""},
      {"legacy", data, key, b64(legacy), "0.1.6", true, ""},
      {"key line alone", data, fixture("key.pub").substr(fixture("key.pub").find('\n') + 1), b64(prehashed), "0.1.6",
       true, ""},
      {"flipped artefact byte", flipped_data, key, b64(prehashed), "0.1.6", false, "does not match"},
      {"flipped artefact byte, legacy", flipped_data, key, b64(legacy), "0.1.6", false, "does not match"},
      {"flipped trusted comment byte", data, key, b64(flip(prehashed, 2, 20)), "0.1.6", false, "trusted comment"},
      {"another key id", data, b64(fixture("other.pub")), b64(prehashed), "0.1.6", false, "another key"},
      {"signed by another key", data, key, b64(fixture("artefact.bin.other.minisig")), "0.1.6", false, "another key"},
      {"another algorithm", data, key, b64(other_algorithm), "0.1.6", false, "algorithm"},
      {"bad Base64", data, key, b64(prehashed).substr(1), "0.1.6", false, ""},
      {"bad Base64 of the key", data, "!!" + key, b64(prehashed), "0.1.6", false, "not a minisign key"},
      {"missing line", data, key, b64(missing_line), "0.1.6", false, "not a minisign signature file"},
      {"another version", data, key, b64(prehashed), "0.1.7", false, "not for version 0.1.7"},
      {"a version prefix", data, key, b64(prehashed), "0.1", false, "not for version 0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = verify(row.data, row.key, row.sig, row.version);
    EXPECT_EQ(result.has_value(), row.ok) << (result ? "" : result.error());
    // error() may only be called on a failed result. A row that passes against expectation has
    // already been reported by the line above.
    if (!row.ok && !result) {
      EXPECT_NE(result.error().find(row.error), std::string::npos) << result.error();
    }
  }
}

TEST(Minisign, TheTestSignerSpeaksTheSameForm) {
  fakes::MinisignSigner signer;
  // Covers both forms the signer can make, so tests that rely on it exercise the same verification
  // as the fixtures. The version passed to verify has to match the one in the signer's trusted
  // comment.
  for (bool prehashed : {true, false}) {
    auto ok = verify("bytes", signer.public_key(), signer.sign("bytes", "version:1.2.3", prehashed), "1.2.3");
    EXPECT_TRUE(ok) << ok.error();
  }
}

}  // namespace
}  // namespace duz::account

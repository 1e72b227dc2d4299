// The real credential store: the program's own Secret Service items under a private session
// bus with an unlocked keyring. The process-wide store is the platform one (nothing injected).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "settings/credentials.hpp"
#include "settings/providers.hpp"

namespace duz::settings {
namespace {

// Strings keep their JSON quotes, so blanks at the ends of a token stay visible and a stored
// "null" could not pass for no token.
std::string answer_text(const tl::expected<json::Json, std::string>& answer) {
  return answer ? json::dump(*answer) : "error: " + answer.error();
}

// What another Secret Service client sees under the entry's attributes.
std::string secret_tool_lookup(const std::string& user) {
  std::string command = "secret-tool lookup service velmora user '" + user + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    // The output is collected as raw bytes and not trimmed, since the blanks of " tok " are what
    // the caller compares.
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST(Keyring, TokenRoundTripsUnchangedAndClears) {
  // Drops the store the process holds, so no test goes on with one that an earlier test used.
  reset_credential_store_for_tests();
  const std::string d = "dashboard";
  EXPECT_EQ(answer_text(auth_get_token_command(d)), "null");
  EXPECT_EQ(answer_text(auth_clear_token_command(d)), "null") << "nothing stored is no failure";
  ASSERT_EQ(answer_text(auth_set_token_command(d, " tok ")), "null");
  EXPECT_EQ(answer_text(auth_get_token_command(d)), "\" tok \"");
  // Looked up from outside the program, which pins the attributes and shows that the value is
  // stored as given.
  EXPECT_EQ(secret_tool_lookup("velmora-voice-desktop-token"), " tok ");
  ASSERT_EQ(answer_text(auth_set_token_command(d, "tok-2 ü")), "null");
  EXPECT_EQ(read_account_token().value(), "tok-2 ü") << "a write replaces the earlier token";
  EXPECT_EQ(answer_text(auth_clear_token_command(d)), "null");
  EXPECT_EQ(answer_text(auth_get_token_command(d)), "null");
  EXPECT_EQ(secret_tool_lookup("velmora-voice-desktop-token"), "");
  // All the commands since the reset shared one store instead of setting up one each.
  EXPECT_EQ(credential_store_installations_for_tests(), 1);
}

TEST(Keyring, ProviderKeysAreSeparateEntries) {
  reset_credential_store_for_tests();
  const std::string d = "dashboard";
  ASSERT_EQ(answer_text(provider_key_set_command(d, "groq", "  gsk-live\n")), "null");
  ASSERT_EQ(answer_text(provider_key_set_command(d, "together", "tg-live")), "null");
  // Unlike a token, a key loses the blanks and the line break around it before it is stored.
  EXPECT_EQ(secret_tool_lookup("provider:groq"), "gsk-live");
  EXPECT_EQ(answer_text(provider_key_has_command(d, "groq")), "true");
  EXPECT_EQ(answer_text(provider_key_has_command(d, "openai")), "false");
  KeyLookup nothing_else;  // no environment, no .env folders
  // With no other source to look in, the key must have come from the store.
  EXPECT_EQ(resolve_provider_key(nothing_else, Provider::Together).value(), "tg-live");
  EXPECT_EQ(answer_text(provider_key_clear_command(d, "groq")), "null");
  // Clearing an entry that is already gone succeeds, as it does for the token.
  EXPECT_EQ(answer_text(provider_key_clear_command(d, "groq")), "null");
  EXPECT_EQ(answer_text(provider_key_has_command(d, "groq")), "false");
  // The other provider's entry outlives the clearing of "groq".
  EXPECT_EQ(read_provider_key(Provider::Together).value(), "tg-live");
  EXPECT_EQ(answer_text(provider_key_clear_command(d, "together")), "null");
}

// Passes only where no Secret Service can be reached, the opposite of what the Keyring tests need,
// so the two cannot pass in the same session.
TEST(NoKeyring, UnreachableStoreIsAFailureNotAnEmptyEntry) {
  reset_credential_store_for_tests();
  auto token = read_account_token();
  ASSERT_FALSE(token) << "a store that cannot be reached must not read as 'no token'";
  // rfind from position 0 tests for the prefix alone; what follows it is the platform's own
  // wording.
  EXPECT_EQ(token.error().rfind("Couldn't access platform storage: ", 0), 0u) << token.error();
  auto answer = auth_set_token_command("dashboard", "tok");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Couldn't access platform storage: ", 0), 0u) << answer.error();
  // An empty KeyLookup leaves the store as the one source, so its failure must come through and
  // not be taken for a missing key.
  EXPECT_FALSE(resolve_provider_key(KeyLookup{}, Provider::Openai));
}

}  // namespace
}  // namespace duz::settings

#pragma once
// Loopback peers under their real names, for the test build: every libcurl handle the program
// makes passes through `apply_test_network_overrides`, which reads two variables of the
// environment (test build only, DUZ_TEST_HOOKS):
//   DUZIVUROVERI_TEST_CONNECT_TO  curl connect-to entries, comma-separated
//                                 ("api.openai.com:443:127.0.0.1:41234,..."): the named host and
//                                 port are reached at the given address instead, while the URL,
//                                 the Host header and the TLS name stay the real ones.
//   DUZIVUROVERI_TEST_CA_FILE     a PEM file of the CA the loopback TLS fakes are signed by; it
//                                 takes the place of the system's CAs, and verification stays on.
// In a release build the function does nothing. The handle is taken as `void*` so that callers
// need no curl header.

namespace duz::transcription {

// `curl_easy_handle` is a CURL*; call it once per handle, after curl_easy_init and before the
// transfer starts. Safe from any thread.
void apply_test_network_overrides(void* curl_easy_handle);

}  // namespace duz::transcription

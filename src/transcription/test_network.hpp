#pragma once
// Test-build network switches for every curl handle the program makes, so that loopback TLS
// fakes can answer the names built into the program:
//   DUZIVUROVERI_TEST_CONNECT_TO  curl connect-to entries, comma-separated
//                                 ("host:443:127.0.0.1:40123,other:443:127.0.0.1:40124")
//   DUZIVUROVERI_TEST_CA_FILE     a PEM file of the certificate authorities to trust in place
//                                 of the system's
// Both are read once per process. Release builds (no DUZ_TEST_HOOKS) have neither: the call
// does nothing.
namespace duz::transcription {

void apply_test_network_overrides(void* curl_easy_handle);

}  // namespace duz::transcription

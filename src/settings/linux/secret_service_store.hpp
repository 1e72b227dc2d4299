#pragma once
// The credential store on the desktop's Secret Service (through libsecret): one item per
// entry in the default collection, found by the attributes "service" and "user", labelled with
// the entry's target name. A lookup that finds nothing is "no such entry", never a failure.
#include <memory>

#include "settings/credentials.hpp"

namespace duz::settings::linux_store {

std::shared_ptr<CredentialBackend> make_secret_service_store();

}  // namespace duz::settings::linux_store

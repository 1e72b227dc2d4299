#pragma once
// What the core takes from the application configuration and web frontend subsystem: the
// embedded asset table and the generated application context built from it. The context is
// built on its own thread with an 8 MiB stack (see core/run.hpp).
#include <memory>

#include <tl/expected.hpp>

#include "framework/context.hpp"

namespace duz::core::services {

// The table of embedded web assets; opaque to the core, handed unchanged to the builder.
struct EmbeddedAssetTable {
  std::shared_ptr<const void> assets;
};

class FrontendService {
 public:
  virtual ~FrontendService() = default;
  virtual EmbeddedAssetTable embedded_assets() = 0;
  // The error is the reason the context could not be built (the program then ends with 101).
  virtual tl::expected<framework::AppContext, std::string> build_app_context(EmbeddedAssetTable assets) = 0;
};

}  // namespace duz::core::services

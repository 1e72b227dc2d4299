#include "core/shared_records.hpp"

#include <cmath>

#include <fmt/format.h>

namespace duz::core {

namespace {

// A float as a debug listing writes it: shortest round-trip form, whole numbers with ".0".
std::string debug_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

}  // namespace

bool HitRect::is_valid() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && width > 0 &&
         height > 0;
}

std::string HitRect::debug_text() const {
  return fmt::format("HitRect {{ x: {}, y: {}, width: {}, height: {} }}", debug_number(x), debug_number(y),
                     debug_number(width), debug_number(height));
}

}  // namespace duz::core

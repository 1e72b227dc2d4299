/*
 * Picks one PNG from an icon group by the size in its name, unpacks it with Brotli and decodes it
 * to RGBA. Each step that fails ends the load with an error text; no other image is tried in its
 * place.
 */
#include "context/window_icon.hpp"

#include <charconv>
#include <optional>

#include <png.h>

namespace duz::context {

tl::expected<WindowIcon, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    std::string text = image.message;
    png_image_free(&image);
    return tl::unexpected(text.empty() ? std::string("not a PNG image") : text);
  }
  // The format must be set before the buffer is sized, because PNG_IMAGE_SIZE computes from it: a
  // 2 by 3 image needs 2 * 3 * 4 = 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  WindowIcon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, top row first.
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    std::string text = image.message;
    png_image_free(&image);
    return tl::unexpected(text);
  }
  if (icon.width == 0 || icon.height == 0) return tl::unexpected(std::string("empty image"));
  return icon;
}

tl::expected<WindowIcon, std::string> load_icon_from_group(const EmbeddedAssetTable& group, int size) {
  if (size < 1) size = kLargeIconSize;
  const AssetEntry* best = nullptr;
  int best_size = 0;
  for (const auto& entry : group.assets) {
    std::string_view name = entry.path;
    constexpr std::string_view prefix = "/icon-", suffix = ".png";
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int s = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s);
    // The whole middle part must be a number of at least 1, so "/icon-32x.png", a negative size or
    // one too large for int is passed over.
    if (ec != std::errc{} || end != digits.data() + digits.size() || s < 1) continue;
    // For size 32 and entries 16, 48, 40, 16 is taken first, 48 replaces it as large enough, and
    // 40 replaces 48 as the closer fit. Of two equal sizes the earlier stays.
    const bool better = best == nullptr || (s >= size && (best_size < size || s < best_size)) ||
                        (s < size && best_size < size && s > best_size);
    if (better) {
      best = &entry;
      best_size = s;
    }
  }
  if (best == nullptr) return tl::unexpected(std::string("the icon group holds no image"));
  auto bytes = brotli_decompress(best->compressed);
  if (!bytes) return tl::unexpected(std::string("the icon image is damaged"));
  return decode_png_rgba(*bytes);
}

}  // namespace duz::context

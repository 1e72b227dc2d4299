#pragma once
// The default window icon: one image of the program's icon group (PNG files compiled into the
// program), decoded to RGBA.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "context/asset_table.hpp"

namespace duz::context {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, top row first
};

// The window manager's usual large-icon size; a value below 1 counts as 32.
inline constexpr int kLargeIconSize = 32;

// Decodes a PNG into 8-bit RGBA; the error is the decoder's text.
tl::expected<WindowIcon, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

// The icon of the group whose size fits `size` best (the exact size, else the smallest larger,
// else the largest), decoded. Entries are named "/icon-<size>.png".
tl::expected<WindowIcon, std::string> load_icon_from_group(const EmbeddedAssetTable& group, int size);

// The program's icon group (generated from resources/icons at build time).
const EmbeddedAssetTable& embedded_icon_group();

}  // namespace duz::context

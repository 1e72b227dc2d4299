/*
 * Reads the embedded page table: finds a file by its key, unpacks its Brotli stream and collects
 * the policy hashes of a page. EmbeddedAssetSource holds only the table of views and leaves the
 * work to find_entry and brotli_decompress. A missing key and a damaged stream both come back as
 * an empty optional, so a caller cannot tell them apart.
 */
#include "context/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace duz::context {

namespace {
constexpr std::size_t kStep = 4096;
}

const AssetEntry* find_entry(const EmbeddedAssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound yields the first key not less than the path, which may be a larger neighbour or
  // the end, so equality still has to be tested.
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::size_t>(compressed.size(), kStep));
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  std::uint8_t chunk[kStep];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is supplied at once, so a request for more input means a truncated stream; it ends
  // the loop and fails the check below, as a decoding error does.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  }
  // Trailing bytes after the end of the stream count as corruption too.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetSource::lookup(std::string_view path) const {
  const AssetEntry* entry = find_entry(table_, path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->compressed);
}

std::vector<CspHashEntry> EmbeddedAssetSource::script_hashes_for(std::string_view html_path) const {
  std::vector<CspHashEntry> out(table_.global_hashes.begin(), table_.global_hashes.end());
  // This is a linear scan, so unlike the assets the page list need not be sorted.
  auto it = std::find_if(table_.page_hashes.begin(), table_.page_hashes.end(),
                         [&](const PageHashes& p) { return p.path == html_path; });
  if (it != table_.page_hashes.end()) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

}  // namespace duz::context

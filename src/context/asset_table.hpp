#pragma once
// The page files compiled into the program: every file of the page build, each stored as one
// Brotli stream, with the security-policy hashes of the served scripts. The table value only
// points at data inside the program image; each lookup decompresses into a fresh buffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace duz::context {

inline constexpr std::string_view kAssetsTarget = "vozozivorize_dod::context::assets";

enum class CspHashKind : std::uint8_t { Script, Style };

// One policy source: "'sha256-<Base64 of the digest>'" (53 characters).
struct CspHashEntry {
  CspHashKind kind;
  std::string_view source;
};

// Key: the request path with a leading "/"; value: the file as one Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

// The inline scripts and styles of one HTML page.
struct PageHashes {
  std::string_view path;
  std::span<const CspHashEntry> hashes;
};

// Entries are sorted by path in byte order, so a lookup is a binary search with one full
// comparison at the end; the generator guarantees the order.
struct EmbeddedAssetTable {
  std::span<const AssetEntry> assets;
  std::span<const CspHashEntry> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The exact-match entry for `path`, or none.
const AssetEntry* find_entry(const EmbeddedAssetTable& table, std::string_view path);

// Decompresses one Brotli stream; none when it is malformed or ends early.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

// How the application context owns the page files and how the page protocol reads them.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void prepare() = 0;
  // The file's bytes, or none when the path has no entry or its bytes do not decompress.
  virtual std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const = 0;
  virtual std::span<const AssetEntry> list_entries() const = 0;
  // The global script hashes, then the page's own hashes (none for a page without an entry).
  virtual std::vector<CspHashEntry> script_hashes_for(std::string_view html_path) const = 0;
};

class EmbeddedAssetSource final : public AssetSource {
 public:
  explicit EmbeddedAssetSource(EmbeddedAssetTable table) : table_(table) {}
  void prepare() override {}
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const override;
  std::span<const AssetEntry> list_entries() const override { return table_.assets; }
  std::vector<CspHashEntry> script_hashes_for(std::string_view html_path) const override;

 private:
  EmbeddedAssetTable table_;
};

// The program's own page build (generated at build time; empty when the pages were not built).
const EmbeddedAssetTable& embedded_pages();

}  // namespace duz::context

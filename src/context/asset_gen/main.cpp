// Build-time tool: turns a folder of page files into a C++ source holding the embedded asset
// table. Every file becomes one Brotli stream keyed by "/" and its path in the folder; every
// script's SHA-256 goes into the global policy hashes; every HTML page gets its own list of
// inline script and style hashes.
//
//   duz_asset_gen --root DIR --out FILE.cpp --symbol ns::function [--skip-ext .map]...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root;
  fs::path out;
  std::string symbol;
  std::vector<std::string> skip_ext;
};

struct Hash {
  bool script;
  std::string source;
};

struct File {
  std::string key;
  std::vector<std::uint8_t> compressed;
  std::optional<Hash> global_hash;
  std::optional<std::vector<Hash>> page_hashes;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The bodies of <script> elements without a src attribute and of <style> elements.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> out;
  const std::string low = lower(html);
  for (const auto& [tag, script] : {std::pair<std::string_view, bool>{"script", true}, {"style", false}}) {
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag);
    std::size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
      const std::size_t after = pos + open.size();
      if (after < low.size() && std::string_view(" \t\r\n>/").find(low[after]) == std::string_view::npos) {
        pos = after;
        continue;
      }
      const std::size_t tag_end = low.find('>', after);
      if (tag_end == std::string::npos) break;
      const std::string attrs = low.substr(after, tag_end - after);
      const std::size_t body_end = low.find(close, tag_end + 1);
      if (body_end == std::string::npos) break;
      const bool external = script && attrs.find("src=") != std::string::npos;
      if (!external) out.push_back({script, csp_hash(std::string_view(html).substr(tag_end + 1, body_end - tag_end - 1))});
      pos = body_end + close.size();
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()) == BROTLI_FALSE) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A C++ string literal; octal escapes (never more than three digits) for anything unusual.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("._/-@+=,' ").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--root") o.root = argv[i + 1];
    else if (flag == "--out") o.out = argv[i + 1];
    else if (flag == "--symbol") o.symbol = argv[i + 1];
    else if (flag == "--skip-ext") o.skip_ext.emplace_back(argv[i + 1]);
    else return false;
  }
  return argc % 2 == 1 && !o.root.empty() && !o.out.empty() && !o.symbol.empty();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "duz_asset_gen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    return fail("usage: duz_asset_gen --root DIR --out FILE.cpp --symbol ns::function [--skip-ext EXT]...");
  }
  if (sodium_init() < 0) return fail("libsodium failed to start");
  const auto sep = opt.symbol.rfind("::");
  if (sep == std::string::npos) return fail("--symbol needs a namespace");
  const std::string ns = opt.symbol.substr(0, sep), fn = opt.symbol.substr(sep + 2);

  std::error_code ec;
  if (!fs::is_directory(opt.root, ec)) return fail("not a folder: " + opt.root.string());
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(opt.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = fs::relative(it->path(), opt.root, ec).generic_string();
    if (ec) return fail("cannot name " + it->path().string() + ": " + ec.message());
    const std::string ext = lower(it->path().extension().string());
    if (std::find(opt.skip_ext.begin(), opt.skip_ext.end(), ext) != opt.skip_ext.end()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("cannot read " + it->path().string());
    File f;
    f.key = "/" + rel;
    auto packed = compress(bytes);
    if (!packed) return fail("cannot compress " + f.key);
    f.compressed = std::move(*packed);
    if (ext == ".js" || ext == ".mjs") f.global_hash = Hash{true, csp_hash(bytes)};
    if (ext == ".html" || ext == ".htm") f.page_hashes = inline_hashes(bytes);
    files.push_back(std::move(f));
  }
  if (ec) return fail("cannot walk " + opt.root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::ostringstream src;
  src << "// Generated by duz_asset_gen from " << opt.root.filename().string() << "; do not edit.\n"
      << "#include <cstdint>\n\n#include \"context/asset_table.hpp\"\n\nnamespace {\n"
      << "using duz::context::CspHashKind;\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    src << "const std::uint8_t kData" << i << "[] = {";
    const auto& bytes = files[i].compressed;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      if (j % 32 == 0) src << "\n";
      src << static_cast<unsigned>(bytes[j]) << ',';
    }
    src << "};\n";
  }
  if (!files.empty()) {
    src << "const duz::context::AssetEntry kAssets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      src << "    {" << literal(files[i].key) << ", {kData" << i << ", sizeof kData" << i << "}},\n";
    }
    src << "};\n";
  }
  std::size_t globals = 0;
  std::ostringstream global_list;
  for (const auto& f : files) {
    if (!f.global_hash) continue;
    ++globals;
    global_list << "    {CspHashKind::Script, " << literal(f.global_hash->source) << "},\n";
  }
  if (globals) src << "const duz::context::CspHashEntry kGlobalHashes[] = {\n" << global_list.str() << "};\n";
  std::ostringstream page_list;
  std::size_t pages = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].page_hashes) continue;
    const auto& hashes = *files[i].page_hashes;
    if (!hashes.empty()) {
      src << "const duz::context::CspHashEntry kPage" << i << "[] = {\n";
      for (const auto& h : hashes) {
        src << "    {" << (h.script ? "CspHashKind::Script" : "CspHashKind::Style") << ", " << literal(h.source)
            << "},\n";
      }
      src << "};\n";
      page_list << "    {" << literal(files[i].key) << ", {kPage" << i << ", sizeof kPage" << i
                << " / sizeof kPage" << i << "[0]}},\n";
    } else {
      page_list << "    {" << literal(files[i].key) << ", {}},\n";
    }
    ++pages;
  }
  if (pages) src << "const duz::context::PageHashes kPages[] = {\n" << page_list.str() << "};\n";
  src << "}  // namespace\n\nnamespace " << ns << " {\n\nconst duz::context::EmbeddedAssetTable& " << fn
      << "() {\n  static const duz::context::EmbeddedAssetTable table{\n"
      << "      " << (files.empty() ? "{}" : "kAssets") << ",\n"
      << "      " << (globals ? "kGlobalHashes" : "{}") << ",\n"
      << "      " << (pages ? "kPages" : "{}") << ",\n  };\n  return table;\n}\n\n}  // namespace " << ns << "\n";

  const fs::path tmp = opt.out.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, opt.out, ec);
  if (ec) return fail("cannot write " + opt.out.string() + ": " + ec.message());
  return 0;
}

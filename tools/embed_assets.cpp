// embed_assets DIST OUT.cpp
//
// Compiles the output folder of the front-end build into one C++ source for the desktop
// library: every file as one brotli stream (quality 11) with its path, content type and size,
// sorted by path; the CSP source expression ('sha256-' and the standard Base64 of the digest)
// of every script, sorted; and the Content-Security-Policy header that HTML documents are
// served with. The source defines the functions declared in desktop/shell/assets.hpp.
//
// The output is written beside itself first and renamed, so an interrupted run never leaves a
// half-written source that a later build would take as current; an output that would not
// change is not touched.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/" then the file's path inside the folder
  std::string mime;
  std::string raw;
  std::string brotli;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The type a file is served with, from its extension. Texts are UTF-8, as the front-end
// build writes them.
std::string content_type(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  auto it = kTypes.find(extension_of(path));
  return it != kTypes.end() ? it->second : "application/octet-stream";
}

bool is_script(std::string_view path) {
  const std::string ext = extension_of(path);
  return ext == "js" || ext == "mjs";
}

bool is_html(std::string_view mime) { return mime.starts_with("text/html"); }

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const Entry& entry) {
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (entry.mime.starts_with("text/") || entry.mime == "application/json" ||
      entry.mime == "image/svg+xml") {
    mode = BROTLI_MODE_TEXT;
  } else if (entry.mime.starts_with("font/")) {
    mode = BROTLI_MODE_FONT;
  }
  size_t size = BrotliEncoderMaxCompressedSize(entry.raw.size());
  if (size == 0) size = entry.raw.size() + 1024;
  std::string out(size, '\0');
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, mode, entry.raw.size(),
                            reinterpret_cast<const uint8_t*>(entry.raw.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) == BROTLI_FALSE) {
    fail("brotli failed on " + entry.path);
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    fail("SHA-256 failed");
  }
  std::array<unsigned char, 45> base64{};  // 44 characters and the terminator
  EVP_EncodeBlock(base64.data(), digest.data(), 32);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), 44) + "'";
}

// A module or classic script written inside an HTML document: its text would need a hash of
// its own in the policy of that document, and the entry document is meant to carry none.
bool has_inline_script(std::string_view html) {
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t at = lower.find("<script"); at != std::string::npos;
       at = lower.find("<script", at + 1)) {
    const size_t end = lower.find('>', at);
    if (end == std::string::npos) return true;
    std::string_view tag = std::string_view(lower).substr(at, end - at);
    if (tag.find(" src=") == std::string_view::npos) return true;
  }
  return false;
}

// The policy of HTML documents. `style-src` is sent as written: the components set inline
// styles at run time. `connect-src` lists the origin itself besides the command and attachment
// schemes, for the data files that the page fetches from the table (emoji names).
std::string policy(const std::vector<std::string>& script_hashes) {
  std::string script_src = "'self'";
  for (const std::string& hash : script_hashes) script_src += " " + hash;
  const std::vector<std::pair<std::string_view, std::string>> directives = {
      {"default-src", "'self'"},
      {"script-src", script_src},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: att: http://att.localhost"},
      {"media-src", "'self' blob: att: http://att.localhost"},
      {"font-src", "'self' data:"},
      {"connect-src", "'self' ipc: http://ipc.localhost att: http://att.localhost"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"form-action", "'none'"},
      {"base-uri", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += std::string(name) + " " + sources;
  }
  return out;
}

// A C++ string literal over several lines; every byte outside printable ASCII, and the quote,
// the backslash and '?', as a three-digit octal escape, which can never run into the next byte.
void write_literal(std::ostream& out, std::string_view bytes, std::string_view indent) {
  constexpr size_t kLine = 96;
  std::string line;
  auto flush = [&] {
    out << indent << '"' << line << "\"\n";
    line.clear();
  };
  if (bytes.empty()) flush();
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      line.push_back(static_cast<char>(c));
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      line += escape;
    }
    if (line.size() >= kLine) flush();
  }
  if (!line.empty()) flush();
}

std::string literal(std::string_view text) {
  std::ostringstream out;
  write_literal(out, text, "");
  std::string s = out.str();
  s.pop_back();  // the newline
  return s;
}

std::vector<Entry> read_folder(const fs::path& dist) {
  std::vector<Entry> entries;
  std::error_code error;
  fs::recursive_directory_iterator it(dist, error);
  if (error) fail("cannot list " + dist.string() + ": " + error.message());
  for (const fs::directory_entry& file : it) {
    if (!file.is_regular_file()) continue;
    Entry entry;
    entry.path = "/" + file.path().lexically_relative(dist).generic_string();
    entry.mime = content_type(entry.path);
    entry.raw = read_file(file.path());
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

void compress_all(std::vector<Entry>& entries) {
  // Quality 11 is slow on the large bundles; a few threads, as the machine is shared.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Largest first, so the long ones do not end up last on one thread.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return entries[a].raw.size() > entries[b].raw.size(); });
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < order.size(); i = next++) {
        entries[order[i]].brotli = compress(entries[order[i]]);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
}

void write_source(const fs::path& out_file, const std::vector<Entry>& entries,
                  const std::vector<std::string>& hashes) {
  std::ostringstream out;
  out << "// Generated by tools/embed_assets from the front-end build. Not to be edited.\n"
         "#include <array>\n\n"
         "#include \"desktop/shell/assets.hpp\"\n\n"
         "#if defined(__GNUC__)\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
         "#endif\n\n"
         "namespace vell {\n\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "// " << literal(entries[i].path) << ", " << entries[i].raw.size() << " bytes\n";
    out << "constexpr char kAsset" << i << "[] =\n";
    write_literal(out, entries[i].brotli, "    ");
    out << "    ;\n\n";
  }
  out << "constexpr std::array<Asset, " << entries.size() << "> kAssets = {{\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << literal(entries[i].path) << ", " << literal(entries[i].mime)
        << ", std::string_view(kAsset" << i << ", " << entries[i].brotli.size() << "), "
        << entries[i].raw.size() << "},\n";
  }
  out << "}};\n\n";
  out << "constexpr std::array<std::string_view, " << hashes.size() << "> kScriptHashes = {{\n";
  for (const std::string& hash : hashes) out << "    " << literal(hash) << ",\n";
  out << "}};\n\n";
  out << "constexpr std::string_view kPolicy =\n";
  write_literal(out, policy(hashes), "    ");
  out << "    ;\n\n";
  out << "}  // namespace\n\n"
         "std::span<const Asset> asset_table() { return kAssets; }\n\n"
         "std::span<const std::string_view> asset_script_hashes() { return kScriptHashes; }\n\n"
         "std::string_view content_security_policy() { return kPolicy; }\n\n"
         "}  // namespace vell\n";

  // An unchanged page leaves the source, and so everything built from it, as it was.
  std::error_code exists_error;
  if (fs::exists(out_file, exists_error) && read_file(out_file) == out.str()) return;
  const fs::path temp = out_file.string() + ".part";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) fail("cannot write " + temp.string());
    file << out.str();
    if (!file.flush()) fail("cannot write " + temp.string());
  }
  std::error_code error;
  fs::rename(temp, out_file, error);
  if (error) fail("cannot rename " + temp.string() + ": " + error.message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: embed_assets DIST OUT.cpp");
  const fs::path dist = argv[1];
  std::vector<Entry> entries = read_folder(dist);
  const bool has_entry = std::any_of(entries.begin(), entries.end(),
                                     [](const Entry& e) { return e.path == "/index.html"; });
  if (!has_entry) fail("the front-end build in " + dist.string() + " has no index.html");

  std::vector<std::string> hashes;
  for (const Entry& entry : entries) {
    if (is_html(entry.mime) && has_inline_script(entry.raw)) {
      fail(entry.path + " holds an inline script, which the content security policy refuses");
    }
    if (is_script(entry.path)) hashes.push_back(sha256_source(entry.raw));
  }
  std::sort(hashes.begin(), hashes.end());

  compress_all(entries);
  write_source(argv[2], entries, hashes);
  return 0;
}

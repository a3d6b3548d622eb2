// ENEX import speed and memory: a generated export of 1,000 notes (about 100 MB: 20 KB of note
// markup and one 60 KB resource each, written as 76-column Base64, so 80 MB of the file is
// resource text), read from disk in 8 KiB reads. Two figures: the reading alone (XML events,
// Base64 decoding and MD5 of every resource, notes dropped as they end) in MB/s of file, and
// the whole import into an `ImportTree` (each note's markup to Markdown and blocks as well)
// with its heap peak beside the bytes the tree keeps.
//
//   enex_bench [notes]
#define VELL_BENCH_HEAP_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/trace.hpp"
#include "engine/io/enex.hpp"

namespace {

using namespace vell;
using namespace vell::bench;

// The export on disk; returns its size.
uint64_t write_export(const std::filesystem::path& path, size_t notes) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n"
         "<en-export export-date=\"20240201T000000Z\">\n";
  std::mt19937 rng(11);
  std::string data(60 * 1024, '\0');
  for (size_t n = 0; n < notes; ++n) {
    for (char& c : data) c = static_cast<char>(rng());
    std::string html = "<en-note>";
    while (html.size() < 20 * 1024) {
      html += "<div><b>" + lorem(n, 12) + "</b>" + lorem(n + html.size(), 160) + "</div>\n";
      html += "<ul><li>" + lorem(n, 40) + "</li><li><en-todo checked=\"true\"/>" + lorem(n, 30) +
              "</li></ul>\n";
    }
    html += "<div><en-media hash=\"00\" type=\"application/octet-stream\"/></div></en-note>";
    out << "<note><title>Note " << n << " &amp; more</title><content><![CDATA[" << html
        << "]]></content><created>20240131T235959Z</created><tag>bench</tag>"
        << "<resource><data encoding=\"base64\">\n"
        << base64_lines(data) << "</data><mime>application/octet-stream</mime>"
        << "<resource-attributes><file-name>r" << n << ".bin</file-name></resource-attributes>"
        << "</resource></note>\n";
  }
  out << "</en-export>\n";
  out.close();
  return std::filesystem::file_size(path);
}

EnexByteReader file_reader(int fd) {
  return [fd](char* buffer, size_t capacity) -> std::expected<size_t, std::string> {
    ssize_t n = ::read(fd, buffer, capacity);
    if (n < 0) return std::unexpected(std::string("read failed"));
    return static_cast<size_t>(n);
  };
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t notes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  print_machine();
  BenchDir dir;
  const auto path = dir.path() / "export.enex";
  const uint64_t size = write_export(path, notes);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("file: %zu notes, %.1f MB\n", notes, mb);

  std::vector<double> read_s;
  uint64_t resource_bytes = 0;
  for (int run = 0; run < 5; ++run) {
    int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto done = enex_read_notes(file_reader(fd), 268'435'456, [&bytes](EnexNote note) {
      for (const EnexResource& r : note.resources) bytes += r.size;
    });
    read_s.push_back(seconds_since(t0));
    ::close(fd);
    if (!done) {
      std::printf("read failed: %s\n", done.error().c_str());
      return 1;
    }
    resource_bytes = bytes;
  }
  std::printf(
      "read (XML + Base64 + MD5): median %.3f s, best %.3f s: %.0f MB/s (best %.0f), "
      "%.1f MB of resources decoded\n",
      median(read_s), min_of(read_s), mb / median(read_s), mb / min_of(read_s),
      static_cast<double>(resource_bytes) / 1e6);

  std::vector<double> import_s;
  int64_t peak_over_kept = 0;
  int64_t kept = 0;
  int64_t held = 0;
  for (int run = 0; run < 3; ++run) {
    int fd = ::open(path.c_str(), O_RDONLY);
    heap_counting(true);
    const int64_t base = heap_live();
    heap_reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    auto tree = enex_import_notebook(file_reader(fd), "export", {}, 268'435'456);
    import_s.push_back(seconds_since(t0));
    const int64_t peak = heap_peak() - base;
    held = heap_live() - base;
    ::close(fd);
    if (!tree) {
      std::printf("import failed: %s\n", tree.error().c_str());
      return 1;
    }
    kept = 0;
    for (const PageSpec& p : tree->pages[0].children) {
      for (const PageSpecAttachment& a : p.attachments)
        kept += static_cast<int64_t>(a.data.capacity());
    }
    peak_over_kept = std::max(peak_over_kept, peak - kept);
    heap_counting(false);
  }
  std::printf(
      "import to a tree: median %.3f s, best %.3f s: %.0f MB/s; kept attachments %.1f MiB, "
      "the whole tree %.1f MiB, heap peak %.1f MiB above the attachments\n",
      median(import_s), min_of(import_s), mb / median(import_s), mib(kept), mib(held),
      mib(peak_over_kept));
  return 0;
}

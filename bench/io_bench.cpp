// Import and export of pages at size: time, heap peak (operator new, counted) and resident set
// growth (VmHWM, which also sees SQLite's and libzip's own allocations).
//
//   io_bench folder [notes]        a notes folder: NOTES pages in folders of 100, five links
//                                  each (relative and wiki), one picture per five notes; the
//                                  tree alone, then the whole import into an account
//   io_bench export [pages] [MB]   export of PAGES pages holding MB of attachments in all to
//                                  one archive (what export_all does after listing its roots)
//   io_bench html [MB]             HTML to Markdown over generated note markup
//   io_bench enex [notes]          an ENEX file of NOTES notes (20 KB of markup and a 60 KB
//                                  resource each) imported into an account, as a command does
//   io_bench html-dump OUT N FILE...
//                                  the Markdown of each file and of N generated inputs (a fixed
//                                  seed) written to OUT, to compare two builds' output
//
// Defaults: 10,000 notes; 5,000 pages and 1,024 MB; 20 MB of HTML; 1,000 notes.
#define VELL_BENCH_HEAP_HOOKS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/trace.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/io/html.hpp"
#include "engine/io/import.hpp"
#include "engine/io/page_tree.hpp"
#include "engine/io/tree.hpp"
#include "engine/repo/page_tree.hpp"

namespace {

using namespace vell;
using namespace vell::bench;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Measured {
  double seconds = 0;
  int64_t heap_peak = 0;  // above the live heap at the start
  int64_t rss_growth_kb = 0;
};

template <class Work>
Measured measure(Work&& work) {
  rss_reset_peak();
  const int64_t rss_before = proc_status_kb("VmRSS");
  heap_counting(true);
  heap_reset_peak();
  const int64_t base = heap_live();
  const auto t0 = std::chrono::steady_clock::now();
  work();
  Measured m;
  m.seconds = seconds_since(t0);
  m.heap_peak = heap_peak() - base;
  heap_counting(false);
  m.rss_growth_kb = proc_status_kb("VmHWM") - rss_before;
  return m;
}

void print(const char* what, const Measured& m) {
  std::printf("%-34s %8.3f s  heap peak %8.1f MiB  RSS growth %8.1f MiB\n", what, m.seconds,
              mib(m.heap_peak), static_cast<double>(m.rss_growth_kb) / 1024.0);
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

ParentRef personal_root(const Repo& repo) {
  return ParentRef{ParentKind::Space, repo.personal_space};
}

// ---- Folder ---------------------------------------------------------------------------------

int bench_folder(size_t notes) {
  BenchDir dir;
  const fs::path root = dir.path() / "Notas";
  std::mt19937 rng(5);
  size_t links = 0, pictures = 0;
  for (size_t n = 0; n < notes; ++n) {
    const size_t folder = n / 100;
    std::string md = "---\ntitle: \"Nota " + std::to_string(n) + "\"\ntags: [bench, f" +
                     std::to_string(folder) + "]\ncreated: 2024-01-02T03:04:05Z\n---\n\n";
    md += "# Nota " + std::to_string(n) + "\n\n" + lorem(n, 400) + "\n\n";
    for (int k = 0; k < 5; ++k, ++links) {
      const size_t to = (n * 31 + static_cast<size_t>(k) * 977 + 1) % notes;
      if (k % 2 == 0) {
        md += "- [[Nota " + std::to_string(to) + "]]\n";
      } else {
        md += "- [enlace](../Carpeta%20" + std::to_string(to / 100) + "/Nota%20" +
              std::to_string(to) + ".md)\n";
      }
    }
    if (n % 5 == 0) {
      md += "\n![foto](img/foto-" + std::to_string(n) + ".png)\n";
      write_file(root / ("Carpeta " + std::to_string(folder)) / "img" /
                     ("foto-" + std::to_string(n) + ".png"),
                 random_bytes(rng, 8 * 1024));
      ++pictures;
    }
    write_file(root / ("Carpeta " + std::to_string(folder)) / ("Nota " + std::to_string(n) + ".md"),
               md);
  }
  std::printf("folder: %zu notes, %zu links, %zu pictures\n", notes, links, pictures);

  std::vector<double> tree_s;
  for (int run = 0; run < 3; ++run) {
    std::unique_ptr<FileSource> source;
    ImportTree tree;
    Measured m = measure([&] {
      source = open_directory_source(root);
      tree = build_page_tree_from_files(*source, TreeImportContext{});
    });
    tree_s.push_back(m.seconds);
    if (run == 0) {
      size_t warnings = tree.warnings.size();
      std::printf("tree: %zu top pages, %zu attachments, %zu warnings\n", tree.pages.size(),
                  static_cast<size_t>(tree.attachment_count), warnings);
      print("tree (walk, read, links)", m);
    }
  }
  std::printf("tree: median %.3f s, best %.3f s\n", median(tree_s), min_of(tree_s));

  Repo repo = open_bench_repo(dir);
  ImportReport report;
  Measured m =
      measure([&] { report = import_files_run(repo, personal_root(repo), {root.string()}); });
  print("whole import (tree + pages stored)", m);
  std::printf("report: %zu pages, %llu attachments, %zu skipped, %zu warnings\n",
              report.pages.size(), static_cast<unsigned long long>(report.attachments),
              report.skipped.size(), report.warnings.size());
  return report.skipped.empty() ? 0 : 1;
}

// ---- Export ---------------------------------------------------------------------------------

int bench_export(size_t pages, size_t total_mb) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  const size_t per_page = total_mb * 1024 * 1024 / std::max<size_t>(pages, 1);
  std::mt19937 rng(9);
  std::vector<std::string> roots;
  // Created in batches so that the set-up itself holds little.
  for (size_t first = 0; first < pages; first += 50) {
    std::vector<PageSpec> batch;
    for (size_t n = first; n < std::min(pages, first + 50); ++n) {
      PageSpec p;
      p.title = "Página " + std::to_string(n);
      p.tags = {"bench"};
      for (int k = 0; k < 5; ++k) p.blocks.push_back(block_spec_paragraph(lorem(n + k, 200)));
      PageSpecAttachment a;
      a.id = "att";
      a.name = "adjunto.bin";
      a.mime = "application/octet-stream";
      std::string bytes = random_bytes(rng, per_page);
      a.data.assign(bytes.begin(), bytes.end());
      p.attachments.push_back(std::move(a));
      BlockSpec file;
      file.type = "file";
      file.text = RichText{};
      file.attrs["att"] = JsonValue("att");
      p.blocks.push_back(std::move(file));
      batch.push_back(std::move(p));
    }
    auto made = repo_create_pages(repo, personal_root(repo), batch);
    if (!made) {
      std::printf("set-up failed: %s\n", made.error().c_str());
      return 1;
    }
    roots.insert(roots.end(), made->begin(), made->end());
  }
  std::printf("export: %zu pages, %.1f MB of attachments (%.1f KB each)\n", pages,
              static_cast<double>(per_page * pages) / 1e6, static_cast<double>(per_page) / 1e3);
  const fs::path dest = dir.path() / "todo.zip";
  for (int run = 0; run < 2; ++run) {
    std::expected<TreeExportCounts, std::string> counts;
    Measured m = measure([&] { counts = export_pages_tree(repo, roots, true, dest); });
    if (!counts) {
      std::printf("export failed: %s\n", counts.error().c_str());
      return 1;
    }
    print("export to one archive", m);
    std::printf("archive: %lld pages, %lld attachments, %.1f MB\n",
                static_cast<long long>(counts->pages), static_cast<long long>(counts->attachments),
                static_cast<double>(fs::file_size(dest)) / 1e6);
  }
  return 0;
}

// ---- HTML -----------------------------------------------------------------------------------

int bench_html(size_t mb) {
  std::string html = "<html><body>";
  for (size_t i = 0; html.size() < mb * 1000 * 1000; ++i) {
    html += "<h2>" + lorem(i, 30) + "</h2><div><b>" + lorem(i, 12) + "</b> " + lorem(i + 1, 160) +
            " <a href=\"https://example.org/" + std::to_string(i) + "\">enlace</a> &amp; <i>" +
            lorem(i + 2, 20) + "</i></div>\n<ul><li>" + lorem(i, 40) + "</li><li>" +
            lorem(i + 3, 30) + "</li></ul>\n<table><tr><td>" + lorem(i, 10) + "</td><td>" +
            std::to_string(i) + "</td></tr></table>\n";
  }
  html += "</body></html>";
  const double size_mb = static_cast<double>(html.size()) / 1e6;
  std::printf("html: %.1f MB\n", size_mb);
  std::vector<double> times;
  size_t out_bytes = 0;
  for (int run = 0; run < 5; ++run) {
    std::string md;
    Measured m = measure([&] {
      HtmlContext context;
      md = html_to_markdown(context, html);
    });
    times.push_back(m.seconds);
    out_bytes = md.size();
    if (run == 0) print("html to markdown", m);
  }
  std::vector<double> parse_times;
  for (int run = 0; run < 3; ++run) {
    Measured m = measure([&] { (void)html_parse(html); });
    parse_times.push_back(m.seconds);
  }
  std::printf("of which the reading (html_parse): median %.3f s: %.1f MB/s\n", median(parse_times),
              size_mb / median(parse_times));
  std::printf("html to markdown: median %.3f s: %.1f MB/s (best %.1f), %.1f MB of Markdown\n",
              median(times), size_mb / median(times), size_mb / min_of(times),
              static_cast<double>(out_bytes) / 1e6);
  return 0;
}

// ---- ENEX through the import ----------------------------------------------------------------

int bench_enex(size_t notes) {
  BenchDir dir;
  const fs::path path = dir.path() / "export.enex";
  {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<en-export>\n";
    std::mt19937 rng(11);
    for (size_t n = 0; n < notes; ++n) {
      std::string html = "<en-note>";
      while (html.size() < 20 * 1024) {
        html += "<div><b>" + lorem(n, 12) + "</b>" + lorem(n + html.size(), 160) + "</div>\n";
      }
      html += "</en-note>";
      out << "<note><title>Nota " << n << "</title><content><![CDATA[" << html
          << "]]></content><resource><data encoding=\"base64\">\n"
          << base64_lines(random_bytes(rng, 60 * 1024))
          << "</data><mime>application/octet-stream</mime></resource></note>\n";
    }
    out << "</en-export>\n";
  }
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  std::printf("enex: %zu notes, %.1f MB, %.1f MB of resources\n", notes, mb,
              static_cast<double>(notes * 60 * 1024) / 1e6);
  Repo repo = open_bench_repo(dir);
  ImportReport report;
  Measured m =
      measure([&] { report = import_files_run(repo, personal_root(repo), {path.string()}); });
  print("enex import into the account", m);
  std::printf("enex import: %.1f MB/s; report: %zu pages, %llu attachments, %zu skipped\n",
              mb / m.seconds, report.pages.size(),
              static_cast<unsigned long long>(report.attachments), report.skipped.size());
  return report.skipped.empty() ? 0 : 1;
}

// Markup of every inline and block element the conversion names, with attributes, styles,
// references and text that needs escaping, mixed at random.
std::string random_html(std::mt19937& rng) {
  static const char* kPieces[] = {
      "<p>", "</p>", "<div>", "</div>", "<b>", "</b>", "<strong>", "</strong>", "<i>", "</i>",
      "<em>", "</em>", "<cite>", "</cite>", "<dfn>", "<var>", "<s>", "</s>", "<strike>", "<del>",
      "</del>", "<u>", "</u>", "<ins>", "<code>", "</code>", "<samp>", "<tt>", "<kbd>", "</kbd>",
      "<sub>", "</sub>", "<sup>", "</sup>", "<span style=\"font-weight:bold\">", "</span>",
      "<span style=\"font-style:italic\">", "<a href=\"http://x.y/a b\">", "</a>",
      "<img src=\"p.png\" alt=\"a*b\">", "<br>", "<br/>", "<en-todo checked=\"true\"/>",
      "<en-todo/>", "<en-crypt>z</en-crypt>", "<script>s</script>", "<style>q</style>",
      "<title>t</title>", "<iframe>", "<object>", "<ul>", "</ul>", "<ol>", "</ol>", "<li>",
      "</li>", "<table>", "<tr>", "<td>", "</td>", "<th>", "</tr>", "</table>", "<blockquote>",
      "</blockquote>", "<h1>", "</h1>", "<pre>", "</pre>", "<hr>", "<font color=red>", "</font>",
      "text", " spaced  words ", "\n", "\t", "a_b", "_x_", "*", "[", "]", "`", "<", "&amp;",
      "&amp;amp;", "&lt;b&gt;", "&nbsp;", "\u00a0", "\u00e9", "1. ", "# ", "- ", "\xff", "$",
  };
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<size_t> len(1, 40);
  std::string s;
  for (size_t k = len(rng); k-- > 0;) s += kPieces[piece(rng)];
  return s;
}

int html_dump(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* out_path = argv[2];
  const size_t random = std::strtoul(argv[3], nullptr, 10);
  std::vector<std::string> inputs;
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::mt19937 rng(21);
  for (size_t k = 0; k < random; ++k) inputs.push_back(random_html(rng));
  std::string out;
  for (size_t k = 0; k < inputs.size(); ++k) {
    HtmlContext context;
    out += "== input " + std::to_string(k) + "\n" + html_to_markdown(context, inputs[k]) + "\n";
  }
  std::ofstream(out_path, std::ios::binary) << out;
  std::printf("%zu inputs, %zu bytes written to %s\n", inputs.size(), out.size(), out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, size_t fallback) {
    return argc > i ? std::strtoul(argv[i], nullptr, 10) : fallback;
  };
  if (mode == "html-dump") return html_dump(argc, argv);
  print_machine();
  if (mode == "folder") return bench_folder(arg(2, 10000));
  if (mode == "export") return bench_export(arg(2, 5000), arg(3, 1024));
  if (mode == "html") return bench_html(arg(2, 20));
  if (mode == "enex") return bench_enex(arg(2, 1000));
  std::fprintf(stderr, "usage: io_bench folder|export|html|enex [sizes]\n");
  return 2;
}

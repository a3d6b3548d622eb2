// The ENEX reader on any bytes, read in pieces as from a file. Oracles: a notebook that reads
// has one page per note plus itself, its attachment count is the attachments its pages hold,
// no kept attachment is past the size limit, and every id drawn is used once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/io/enex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kLimit = 64;
  size_t pos = 0;
  // The first byte picks the size of the reads, so a piece can end anywhere in a token.
  const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  vell::EnexByteReader read = [&](char* buffer, size_t capacity) -> std::expected<size_t, std::string> {
    size_t n = std::min({capacity, piece, size - pos});
    std::copy_n(reinterpret_cast<const char*>(data) + pos, n, buffer);
    pos += n;
    return n;
  };
  int next = 0;
  auto ids = [&next] { return "id" + std::to_string(++next); };
  auto tree = vell::enex_import_notebook(read, "Notebook", ids, kLimit);
  if (!tree) return 0;
  if (tree->pages.size() != 1) std::abort();
  const vell::PageSpec& book = tree->pages[0];
  if (tree->page_count != book.children.size() + 1) std::abort();
  uint64_t attachments = 0;
  std::set<std::string> seen;
  auto use = [&seen](const std::string& id) {
    if (!seen.insert(id).second) std::abort();
  };
  use(*book.id);
  for (const vell::PageSpec& page : book.children) {
    use(*page.id);
    if (!page.children.empty()) std::abort();
    for (const vell::PageSpecAttachment& a : page.attachments) {
      use(a.id);
      if (a.data.size() > kLimit || a.name.empty()) std::abort();
      if (a.w.has_value() != a.h.has_value()) std::abort();
      ++attachments;
    }
  }
  if (attachments != tree->attachment_count || seen.size() != static_cast<size_t>(next)) std::abort();
  return 0;
}

// The Markdown inputs the benchmarks time and the reference table pins: the corpora of every
// inline and block construct, and seeded random mixes of the constructs. Benchmarks and tests
// share them so that a speed figure and an output check speak of the same texts.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"

namespace vell::testing {

// One kind of block and the blank line after it, named for `--kinds`.
struct MarkdownConstructPiece {
  const char* kind;
  const char* text;
};
std::span<const MarkdownConstructPiece> markdown_construct_pieces();
// Every piece above, in order: the file dialect's corpus of every block construct.
const std::string& markdown_block_constructs();
// The plain form the verified reader keeps exactly, every construct of it.
const char* markdown_plain_constructs();
// Paragraphs of every inline construct, about `bytes` long (seed 7).
std::string markdown_inline_corpus(size_t bytes);

// The text split at blank lines ("\n\n"), empty pieces left out.
std::vector<std::string> markdown_paragraphs(const std::string& text);

// Random mixes of block and inline constructs, marks beside plain text and punctuation, links,
// code, entities, brackets and characters beyond ASCII (1 to 60 pieces).
std::string random_markdown_blocks(std::mt19937& rng);
// Random mixes of the inline constructs, pathological runs among them (1 to 40 pieces).
std::string random_markdown_inline(std::mt19937& rng);
// Random segment lists: texts of every kind, marks of every value kind, links, embeds.
RichText random_rich_segments(std::mt19937& rng);

}  // namespace vell::testing

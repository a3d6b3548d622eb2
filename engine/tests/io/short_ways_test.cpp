// Every short way of the Markdown code gives the general way's own result: one harness for all
// of them, run over the reference inputs, each way turned off in turn through the options value
// it is read from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/io/from_blocks.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/testing/markdown_reference.hpp"

namespace vell {
namespace {

// A twentieth of the generated inputs the reference test takes: each way runs the writer twice more.
constexpr size_t kEvery = 20 * testing::kMarkdownReferenceTestEvery;

struct WriterWay {
  const char* name;
  bool BlockWriterShortWays::* way;
};

const WriterWay kWriterWays[] = {
    {"quote_spans", &BlockWriterShortWays::quote_spans},
    {"indent_spans", &BlockWriterShortWays::indent_spans},
    {"flat_columns", &BlockWriterShortWays::flat_columns},
    {"text_short_way", &BlockWriterShortWays::text_short_way},
};

// The writer in both forms, from the top and block by block, with every way on and with one
// off, over the blocks both readers make of each input.
TEST(MarkdownShortWays, EveryWriterWayWritesTheGeneralBytes) {
  const auto inputs = testing::markdown_reference_inputs(kEvery, nullptr);
  // The sanitizer build takes a twentieth as many again.
  ASSERT_GT(inputs.size(), 1000u / testing::kMarkdownReferenceTestEvery);
  const MarkdownWriteContext file;
  const MarkdownWriteContext plain{&internal_link_resolver(), false};
  auto write = [](const MarkdownWriteContext& ctx, const std::vector<BlockSpec>& blocks) {
    std::string out = render_blocks_markdown(ctx, blocks, "", !ctx.file_mode);
    for (const BlockSpec& b : blocks) out += "\n--\n" + render_block_markdown(ctx, b, "  ", true, 3);
    return out;
  };
  size_t compared = 0;
  for (const testing::MarkdownReferenceInput& input : inputs) {
    if (input.segments) continue;
    // The large corpora only where every input is taken: a sanitised build spends minutes there.
    if (testing::kMarkdownReferenceTestEvery > 1 && input.text.size() > (64 << 10)) continue;
    for (const std::vector<BlockSpec>& blocks :
         {markdown_to_blocks(input.text, {}), markdown_blocks_from_text(input.text, false).blocks}) {
      const std::string want_file = write(file, blocks);
      const std::string want_plain = write(plain, blocks);
      for (const WriterWay& w : kWriterWays) {
        MarkdownWriteContext general_file = file, general_plain = plain;
        general_file.ways.*w.way = general_plain.ways.*w.way = false;
        ASSERT_EQ(write(general_file, blocks), want_file) << w.name << " " << input.name;
        ASSERT_EQ(write(general_plain, blocks), want_plain) << w.name << " " << input.name;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000u / testing::kMarkdownReferenceTestEvery);
}

}  // namespace
}  // namespace vell

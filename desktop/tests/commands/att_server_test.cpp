// The attachment server behind the `att` scheme: which bytes a Range value asks for, the file
// read, the answer's headers, and a whole request against a real account with a page and its
// attachments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop/shell/schemes.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell::testing {
namespace {

// One Range value against a file of total bytes. Both start and end are inclusive, and they are
// compared only when the status is 206, so the other rows leave them at 0.
struct SpanCase {
  std::optional<std::string_view> range;
  uint64_t total;
  uint16_t status;
  uint64_t start = 0;
  uint64_t end = 0;
};

TEST(AttSpan, RangeRules) {
  // A value that does not begin with exactly "bytes=" is ignored and the whole file is answered
  // with 200. After that prefix, a start that is no number reads as 0 and an end that is no number
  // reads as the last byte: "0-10,20-30" therefore asks for 0 to 999. A start at or past the
  // total, or after the end, gives 416. A span is at most 4194304 bytes long, so one from 0 ends
  // at 4194303.
  const SpanCase cases[] = {
      {std::nullopt, 1000, 200},
      {"bytes=", 1000, 416},  // an empty suffix asks for the last 0 bytes
      {"byte", 1000, 200},
      {"items=0-10", 1000, 200},
      {"Bytes=0-10", 1000, 200},
      {"bytes=0-10", 1000, 206, 0, 10},
      {"bytes=100-50", 1000, 416},
      {"bytes=-500", 1000, 206, 500, 999},
      {"bytes=-5000", 1000, 206, 0, 999},
      {"bytes=-0", 1000, 416},
      {"bytes=abc-10", 1000, 206, 0, 10},
      {"bytes=5", 1000, 206, 5, 999},
      {"bytes=0-10,20-30", 1000, 206, 0, 999},
      {"bytes=0-99999", 1000, 206, 0, 999},
      {"bytes=+7-+8", 1000, 206, 7, 8},
      {"bytes=999-", 1000, 206, 999, 999},
      {"bytes=1000-", 1000, 416},
      {"bytes=18446744073709551616-", 1000, 206, 0, 999},  // overflow reads as no number
      {"bytes=0-", 10'485'760, 206, 0, 4'194'303},
      {"bytes=10000000-", 10'485'760, 206, 10'000'000, 10'485'759},
      // A suffix is cut at the cap from where it begins: the whole span is read into memory.
      {"bytes=-10485760", 10'485'760, 206, 0, 4'194'303},
      {"bytes=-1000", 10'485'760, 206, 10'484'760, 10'485'759},
      {"bytes=-8589934592", 8'589'934'592, 206, 0, 4'194'303},
      {"bytes=0-0", 0, 416},
      {"bytes=-5", 0, 416},
      {std::nullopt, 0, 200},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(std::string(c.range.value_or("(none)")) + " of " + std::to_string(c.total));
    AttSpan span = att_span(c.range, c.total);
    EXPECT_EQ(span.status, c.status);
    // Only a 206 carries a span; for 200 and 416 the two offsets are not part of what is promised.
    if (c.status == 206) {
      EXPECT_EQ(span.start, c.start);
      EXPECT_EQ(span.end, c.end);
    }
  }
}

class AttFileTest : public ::testing::Test {
 protected:
  // Fills the file with the alphabet over and over, so the byte at offset i is known and a span
  // cut at the wrong place shows. It must stay in step with pattern(), which works out the same
  // bytes without a file.
  std::filesystem::path write(std::string name, size_t size) {
    std::filesystem::path file = dir_.path() / name;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  TempFolder dir_;
};

// Everything a streamed answer would send: the open file read from its start.
std::string drain(const AttStream& stream) {
  // Each pread names its own offset, so the position of the descriptor neither matters nor moves.
  // One call may return fewer bytes than asked, hence the loop. On an error or an early end the
  // text is cut to what arrived, and the comparison in the caller then fails.
  std::string out(stream.length(), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(stream.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// The bytes write() puts at offsets from up to but not including to. For example, pattern(500,
// 503) is "ghi", because 500 leaves 6 when divided by 26.
std::string pattern(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers are compared as a list, so their order is part of the expectation: the six fixed
// ones first, then Content-Range. Only a 206 passes a range; both a 200 and a 416 are expected
// without that header.
Headers file_headers(std::string_view type, std::optional<std::string> range) {
  Headers h = {{"Content-Type", std::string(type)},
               {"Accept-Ranges", "bytes"},
               {"Cache-Control", "private, max-age=31536000, immutable"},
               {"Access-Control-Allow-Origin", "vell://localhost"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "sandbox"}};
  if (range) h.emplace_back("Content-Range", *range);
  return h;
}

TEST_F(AttFileTest, EveryAnswerOfThreeFilesWithItsHeaders) {
  struct Case {
    size_t size;
    std::optional<std::string_view> range;
    uint16_t status;
    // Here to is one past the last byte, while the header names the last byte itself: "bytes=0-99"
    // is from 0 to 100 here and "bytes 0-99/1000" in the answer.
    size_t from = 0, to = 0;  // the bytes sent
    std::optional<std::string> content_range = std::nullopt;
  };
  const Case cases[] = {
      {1000, std::nullopt, 200, 0, 1000},
      {1000, "bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {1000, "bytes=-500", 206, 500, 1000, "bytes 500-999/1000"},
      {1000, "bytes=999-", 206, 999, 1000, "bytes 999-999/1000"},
      {1000, "bytes=1000-", 416},
      {1000, "items=0-10", 200, 0, 1000},
      {10'485'760, std::nullopt, 200, 0, 10'485'760},
      {10'485'760, "bytes=0-", 206, 0, 4'194'304, "bytes 0-4194303/10485760"},
      {10'485'760, "bytes=8388608-", 206, 8'388'608, 10'485'760, "bytes 8388608-10485759/10485760"},
      {10'485'760, "bytes=-10485760", 206, 0, 4'194'304, "bytes 0-4194303/10485760"},
      {10'485'760, "bytes=-1000", 206, 10'484'760, 10'485'760, "bytes 10484760-10485759/10485760"},
      {0, std::nullopt, 200, 0, 0},
      {0, "bytes=0-", 416},
      {0, "bytes=-5", 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::string(c.range.value_or("(none)")));
    // The name depends on the size alone, so rows of one size write the same file again with the
    // same content.
    const auto file = write("f" + std::to_string(c.size), c.size);
    auto body = read_attachment_range(file, c.range);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->status, c.status);
    EXPECT_EQ(body->total, c.size);
    // The address has to be noted before the body is moved into the answer, because afterwards the
    // buffer belongs to the answer.
    const char* read_into = body->bytes.data();
    AttAnswer answer = att_body_answer(std::move(*body), "video/mp4");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers, file_headers("video/mp4", c.content_range));
    if (c.status == 200) {
      // The whole file is never read into memory: it goes out as an open stream.
      EXPECT_TRUE(answer.body.empty());
      // The length comes from the open stream, so the size of the answer is known before anything
      // is read.
      ASSERT_TRUE(answer.stream);
      EXPECT_EQ(answer.stream->length(), c.size);
      EXPECT_EQ(drain(*answer.stream), pattern(0, c.size));
    } else {
      EXPECT_FALSE(answer.stream);
      EXPECT_EQ(answer.body, pattern(c.from, c.to));
      // A span is read once, into the buffer the answer sends: never copied on the way.
      if (c.to - c.from > 64) {
        // A short string is stored inside the string object and changes its address when moved.
        // Only a longer one has a heap buffer that a move hands over, so the spans of one byte and
        // the empty answers skip this check.
        EXPECT_EQ(answer.body.data(), read_into);
      }
    }
  }
  // A file that cannot be opened is an error of the read and not an answer with a status.
  EXPECT_FALSE(read_attachment_range(dir_.path() / "missing", std::nullopt));
  EXPECT_FALSE(read_attachment_range(dir_.path(), std::nullopt));  // a folder is no file
}

TEST(AttAnswerHeaders, InOrderWithTheTypeOrItsDefault) {
  struct Case {
    std::string_view mime;
    std::string_view type;
  };
  // A type holding a line break would end its header and begin another one, so the whole value is
  // dropped for the default instead of being cut at the break.
  const Case cases[] = {{"image/png", "image/png"},
                        {"", "application/octet-stream"},
                        {"text/plain\r\nX-Evil: 1", "application/octet-stream"}};
  for (const Case& c : cases) {
    AttBody refused;
    // A 416 needs neither a file nor a stream, which lets the headers be checked by themselves.
    refused.status = 416;
    refused.total = 1000;
    AttAnswer answer = att_body_answer(refused, c.mime);
    EXPECT_EQ(answer.status, 416);
    EXPECT_EQ(answer.headers, file_headers(c.type, std::nullopt));
    EXPECT_TRUE(answer.body.empty());
  }
}

// A whole request: a real account, a page with two attachments, the background runtime.
class AttServerTest : public AppFixture {
 protected:
  void SetUp() override {
    account_ = add_account();
    session_ = open(account_);
    // A failed assertion leaves SetUp here, before the missing session is dereferenced.
    ASSERT_TRUE(session_);
    // The repository stays locked until SetUp returns, and is free again before a test makes its
    // first request.
    auto repo = session_->repository->lock();
    page_ = open_page(*repo, "adjuntos");
    const std::string text = "0123456789";
    // The content is ten digits and no real picture: the server has to answer with the type that
    // was stored, and each digit equals its own offset.
    auto png = repo_add_attachment(
        *repo, page_, "a.png", "image/png",
        bytes_reader(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
        std::nullopt, std::nullopt);
    ASSERT_TRUE(png) << png.error();
    png_ = png->id;
    // The second attachment has an empty type and only the first four digits, for the case of the
    // default Content-Type.
    auto bare = repo_add_attachment(
        *repo, page_, "b", "",
        bytes_reader(std::span(reinterpret_cast<const uint8_t*>(text.data()), 4)), std::nullopt,
        std::nullopt);
    ASSERT_TRUE(bare) << bare.error();
    bare_ = bare->id;
    ASSERT_TRUE(repo_flush_all(*repo));
  }

  AttAnswer serve(std::string account, std::string page, std::string attachment,
                  std::optional<std::string> range = std::nullopt) {
    AttRequest request{std::move(account), std::move(page), std::move(attachment),
                       std::move(range)};
    // Blocks the test until the request has finished on the background runtime. If no answer
    // comes, the failure is recorded and an empty AttAnswer is returned, so the checks in the
    // caller still run.
    auto answer = state_->runtime->block_on(serve_attachment(ctx_, std::move(request)));
    EXPECT_TRUE(answer);
    return answer ? *answer : AttAnswer{};
  }

  // A missing header reads as "(none)", which keeps it apart from one that is present but empty.
  std::string header(const AttAnswer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers) {
      if (key == name) return value;
    }
    return "(none)";
  }

  std::string account_;
  std::shared_ptr<AccountSession> session_;
  std::string page_, png_, bare_;
};

TEST_F(AttServerTest, ServesTheFileItsSpanOrNotFound) {
  AttAnswer whole = serve(account_, page_, png_);
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.stream);
  EXPECT_EQ(drain(*whole.stream), "0123456789");
  EXPECT_EQ(header(whole, "Access-Control-Allow-Origin"), "vell://localhost");
  EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(whole, "Content-Security-Policy"), "sandbox");
  EXPECT_EQ(header(whole, "Content-Type"), "image/png");
  EXPECT_EQ(header(whole, "Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(header(whole, "Content-Range"), "(none)");

  // Both ends are included, so offsets 2 to 4 are three bytes, "234", out of a total of 10.
  AttAnswer part = serve(account_, page_, png_, "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 2-4/10");

  AttAnswer bare = serve(account_, page_, bare_);
  EXPECT_EQ(bare.status, 200);
  ASSERT_TRUE(bare.stream);
  EXPECT_EQ(drain(*bare.stream), "0123");
  EXPECT_EQ(header(bare, "Content-Type"), "application/octet-stream");

  struct Missing {
    std::string account, page, attachment;
  };
  const Missing missing[] = {
      {"otra-cuenta", page_, png_},  // an account that is not open
      {account_, "", png_},          // the empty page id of att://localhost/a//c
      {account_, page_, "nada"},     // no such attachment on the page
  };
  for (const Missing& m : missing) {
    // The three cases get the same bare answer with a single header, so it does not tell which
    // part of the address was wrong.
    AttAnswer answer = serve(m.account, m.page, m.attachment);
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Access-Control-Allow-Origin", "vell://localhost"}}));
  }
}

TEST_F(AttServerTest, AFileThatIsNotHereAndNoEngineIsNotFound) {
  {
    auto repo = session_->repository->lock();
    // Only the content files go; the page still lists its attachments. The scope ends the lock on
    // the repository before the request is made.
    for (const PageAttachmentInfo& info : repo_find_attachment(*repo, page_)) {
      if (auto file = repo_attachment_file(*repo, info.sha256)) std::filesystem::remove(*file);
    }
  }
  EXPECT_EQ(serve(account_, page_, png_).status, 404);
}

// A content file replaced by a link to a file outside the folder is not this device's copy:
// it is never served, neither through the scheme nor by a direct read of its path.
TEST_F(AttServerTest, AContentFileSwappedForALinkIsNotServed) {
  const std::filesystem::path outside = dir_.path() / "secret.txt";
  std::ofstream(outside) << "not an attachment";
  std::filesystem::path file;
  {
    auto repo = session_->repository->lock();
    for (const PageAttachmentInfo& info : repo_find_attachment(*repo, page_)) {
      // Taking the value directly relies on the content being on disk, which SetUp has seen to. If
      // the id were not listed, file would stay empty and the check after this block would stop
      // the test.
      if (info.id == png_) file = *repo_attachment_file(*repo, info.sha256);
    }
  }
  ASSERT_FALSE(file.empty());
  std::filesystem::remove(file);
  // The link has the exact name of the content file, so finding the attachment still succeeds and
  // only the opening of the file can refuse it.
  std::filesystem::create_symlink(outside, file);
  AttAnswer answer = serve(account_, page_, png_);
  EXPECT_EQ(answer.status, 404);
  EXPECT_FALSE(answer.stream);
  EXPECT_TRUE(answer.body.empty());
  // The empty entry stands for a request with no Range, so both the whole-file answer and the span
  // are tried against the link.
  for (const char* range : {"", "bytes=0-"}) {
    auto body =
        read_attachment_range(file, *range ? std::optional<std::string_view>(range) : std::nullopt);
    EXPECT_FALSE(body) << range;
  }
  // Nor a FIFO, whose open would wait for a writer that never comes.
  std::filesystem::remove(file);
  // Removing the link took away the link itself and not its target, so the name is free for the
  // FIFO.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(read_attachment_range(file, std::nullopt));
  EXPECT_EQ(serve(account_, page_, png_).status, 404);
}

TEST_F(AttServerTest, ResponderGetsTheAnswerFromTheRuntime) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AttAnswer> answers;
  // The callback may run on another thread and captures the test's locals by reference, so the
  // test must not return before it has been called. The inner scope releases the mutex before the
  // waiting thread is woken.
  AttResponder responder([&](AttAnswer answer) {
    {
      std::lock_guard lock(mu);
      answers.push_back(std::move(answer));
    }
    cv.notify_all();
  });
  spawn_serve_attachment(ctx_, AttRequest{account_, page_, png_, "bytes=-3"}, std::move(responder));
  std::unique_lock lock(mu);
  // The condition is checked before the first wait, so an answer that arrives before the test gets
  // here is not missed. The time limit turns an answer that never comes into a failure instead of
  // a hang.
  ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return !answers.empty(); }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 206);
  // A suffix of 3 on ten digits starts at offset 7.
  EXPECT_EQ(answers[0].body, "789");
}

}  // namespace
}  // namespace vell::testing

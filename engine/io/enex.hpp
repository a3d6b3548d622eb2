// ENEX notes: one exported notebook (an XML document of notes with their resources embedded as
// Base64 text) as an import tree: a notebook page named after the file with one child page per
// note, in document order. Each note's markup goes through the HTML converter to blocks; each
// resource becomes an attachment of its page, found by the MD5 of its bytes.
//
// The file is read as a stream, through the caller's reader, and never held whole: resource
// data is decoded (and hashed) as its text arrives, a resource past the size limit stops being
// buffered, and each note's own data goes as soon as its page is built.
//
// The XML reader loads no DTD and no external entity, and expands no entity the document
// declares: such a reference reads as its name written "&name;" (and then as an HTML character
// reference when it is one), so nothing outside the file is read and nothing multiplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "engine/io/page_tree.hpp"

namespace vell {

struct EnexResource {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::vector<uint8_t> data;  // the decoded bytes, kept only up to the size limit
  uint64_t size = 0;          // every decoded byte, also those not kept
  std::string hash;           // MD5 of all the bytes, 32 lower-case hexadecimal digits
  std::string mime = "application/octet-stream";
  std::optional<std::string> file_name;
};

struct EnexNote {
  std::optional<int64_t> created;
  std::optional<int64_t> updated;
  std::optional<int64_t> reminder_time;
  std::optional<int64_t> reminder_done_time;
  std::string title;
  std::string content;
  std::vector<std::string> tags;
  std::vector<EnexResource> resources;
  std::optional<std::string> source_url;
};

using EnexNoteHandler = std::function<void(EnexNote)>;

// The state of one reading. The three steps below are what the XML reader's events call.
struct EnexReaderState {
  EnexReaderState();
  ~EnexReaderState();
  EnexReaderState(const EnexReaderState&) = delete;
  EnexReaderState& operator=(const EnexReaderState&) = delete;

  uint64_t size_limit = 268'435'456;
  EnexNote note;
  EnexResource resource;
  bool resource_has_data = false;
  std::vector<std::string> stack;  // names of the open elements
  std::string text;                // text since the last start or end tag
  // The Base64 decoder: open only while a resource's "data" element is.
  bool decoding = false;
  uint32_t accumulator = 0;
  int bits = 0;
  EVP_MD_CTX* md5 = nullptr;
  std::vector<uint8_t> scratch;  // decoded bytes not yet hashed and kept
  size_t scratch_len = 0;
};

void enex_on_start(EnexReaderState& state, std::string_view name);
void enex_on_text(EnexReaderState& state, std::string_view text);
void enex_element_end(EnexReaderState& state, std::string_view name,
                      const EnexNoteHandler& on_note);

// The text a reference stands for: a numeric reference's character, the five XML names, any
// other name as "&name;" read as an HTML character reference (unknown ones stay as written).
std::string enex_entity_text(std::string_view name);

// "attachment-{position}.{extension}" by the MIME type.
std::string default_attachment_name(size_t position, std::string_view mime);

struct EnexImportContext {
  std::function<std::string()> new_id;
  uint64_t size_limit = 268'435'456;
  std::vector<std::string> warnings;
  uint64_t attachment_count = 0;
  std::vector<PageSpec> pages;
};

// Appends the note's page to `context.pages`.
void enex_note_to_page(EnexNote note, EnexImportContext& context);

// Fills `buffer` with up to `capacity` bytes of the file; 0 at its end, or the read's error.
using EnexByteReader = std::function<std::expected<size_t, std::string>(char* buffer, size_t capacity)>;

inline constexpr size_t kEnexReadBuffer = 8192;

// Reads the file's notes, each handed over as its end tag is read; the reader's or a read's
// error ends it.
std::expected<void, std::string> enex_read_notes(const EnexByteReader& read, uint64_t size_limit,
                                                EnexNoteHandler on_note);

// The notebook page of a file, without its notes.
PageSpec enex_notebook_page(std::string_view title, std::string id);

// The notebook of one file. `new_id` empty: random version-4 UUIDs. An error of the XML reader
// or of a read ends the file: nothing of it is returned.
std::expected<ImportTree, std::string> enex_import_notebook(const EnexByteReader& read,
                                                            std::string_view notebook_title,
                                                            std::function<std::string()> new_id,
                                                            uint64_t size_limit);

}  // namespace vell

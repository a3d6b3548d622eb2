/*
 * Encodes small test pictures as PNG, JPEG, GIF, WebP and BMP in memory, and reads a few facts
 * back from finished WebP and JPEG bytes. Most are one flat colour, with optional marker pixels in
 * PNG and WebP. The header functions announce a full size but carry little or no pixel data, so a
 * huge picture can be claimed with few bytes. One EXIF builder serves the JPEG, PNG and WebP
 * writers, and each fits its output to what the container expects. The libraries write through
 * callbacks or into buffers of their own, which are copied into a vector and then freed.
 */
#include "engine/testing/picture_writers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

// Options are given by the members that matter, the others left at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vell::testing {

namespace {

// Least significant byte first, as BMP and RIFF want it: 40 becomes 28 00 00 00. PNG chunks use
// the opposite order and are written by hand in `png_write`.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The marks are red at the top left and green to its right, so a turned or mirrored copy can be
// told from the original. A picture one pixel wide gets the red one only.
Rgba at(uint32_t x, uint32_t y, Rgba fill, bool marked) {
  if (marked && y == 0 && x == 0) return {255, 0, 0, 255};
  if (marked && y == 0 && x == 1) return {0, 255, 0, 255};
  return fill;
}

void png_write_vec(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// A vector needs no flushing. Given a null pointer instead, libpng would use its stdio flush,
// which takes the io pointer for a FILE.
void png_flush_none(png_structp) {}

int png_type(PngColor c) {
  switch (c) {
    case PngColor::Grey:
      return PNG_COLOR_TYPE_GRAY;
    case PngColor::GreyAlpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColor::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PngColor::RgbAlpha:
      return PNG_COLOR_TYPE_RGB_ALPHA;
    case PngColor::Palette:
      return PNG_COLOR_TYPE_PALETTE;
  }
  return PNG_COLOR_TYPE_RGB;
}

// Must agree with `png_type`: libpng works out the row length from the header, and a smaller count
// here would make it read past the end of the row buffer.
size_t png_channels(PngColor c) {
  switch (c) {
    case PngColor::Grey:
    case PngColor::Palette:
      return 1;
    case PngColor::GreyAlpha:
      return 2;
    case PngColor::Rgb:
      return 3;
    case PngColor::RgbAlpha:
      return 4;
  }
  return 3;
}

// `rows` equal to `h` gives a complete file, and fewer rows give one that stops after a single
// IDAT chunk, without an IEND. A header picture of height 1 therefore comes out complete.
std::vector<uint8_t> png_write(uint32_t w, uint32_t h, Rgba fill, const PngOptions& o,
                               uint32_t rows) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write_vec, png_flush_none);
  png_set_IHDR(png, info, w, h, o.depth, png_type(o.color), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (o.color == PngColor::Palette) {
    // The order matches the indexes chosen below: 0 for the fill, 1 for the red mark and 2 for the
    // green one.
    png_color palette[3] = {{fill.r, fill.g, fill.b}, {255, 0, 0}, {0, 255, 0}};
    png_set_PLTE(png, info, palette, 3);
  }
  std::vector<uint8_t> exif;
  if (o.orientation) {
    exif = exif_block(o.orientation);
    exif.erase(exif.begin(), exif.begin() + 6);  // PNG carries the TIFF part alone
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  png_write_info(png, info);
  const size_t channels = png_channels(o.color), sample = o.depth == 16 ? 2 : 1;
  std::vector<uint8_t> row(size_t{w} * channels * sample);
  for (uint32_t y = 0; y < std::max<uint32_t>(rows, 1); ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba p = at(x, y, fill, o.marked);
      uint8_t values[4] = {p.r, p.g, p.b, p.a};
      // Grey takes the green value of the pixel, with alpha as the second sample where there is
      // one.
      if (o.color == PngColor::Grey || o.color == PngColor::GreyAlpha)
        values[0] = p.g, values[1] = p.a;
      // The index is found from the colour itself: {255, 0, 0} gives 1, {0, 255, 0} gives 2, and a
      // grey fill gives 0.
      if (o.color == PngColor::Palette)
        values[0] = p.r == 255 && p.g == 0 ? 1 : p.g == 255 && p.r == 0 ? 2 : 0;
      for (size_t c = 0; c < channels; ++c) {
        // At 16 bits the value fills both bytes, so 0x80 becomes 0x8080 and 255 becomes 65535.
        // Equal bytes also make the byte order irrelevant.
        for (size_t s = 0; s < sample; ++s) row[(x * channels + c) * sample + s] = values[c];
      }
    }
    if (rows == h) png_write_row(png, row.data());
  }
  // The end is written only after all the rows.
  if (rows == h) png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (rows < h) {
    // libpng keeps a lone row in its deflate stream: the cut file gets an IDAT chunk with the
    // first row (filter byte 0, zero samples) compressed by zlib.
    std::vector<uint8_t> raw(1 + row.size(), 0);
    // `size` starts as the upper bound that the buffer is made for, and `compress2` replaces it
    // with the true length. The resize and the length field below must come after that call.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> idat(4 + size);
    std::memcpy(idat.data(), "IDAT", 4);
    compress2(idat.data() + 4, &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    idat.resize(4 + size);
    // PNG stores the length most significant byte first, and it counts the data without the four
    // type letters.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), idat.begin(), idat.end());
    // The checksum covers the type letters and the data but not the length, which is why the
    // letters were put into the same buffer.
    const uLong crc = crc32(0, idat.data(), static_cast<uInt>(idat.size()));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  return out;
}

// Closing writes the trailer byte through the write callback and frees the handle, so the output
// vector must still be alive here.
void gif_close(GifFileType* gif) {
  int error = 0;
  EGifCloseFile(gif, &error);
}

// giflib compares the returned count with what it asked for, and a smaller one counts as a failed
// write.
int gif_write_vec(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

std::vector<uint8_t> gif_write(uint32_t w, uint32_t h, Rgba fill, bool pixels) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_vec, &error);
  // GIF colour tables hold a power of two entries and `GifMakeMapObject` refuses other counts, so
  // three colours are filled up to four.
  GifColorType colors[4] = {{fill.r, fill.g, fill.b}, {255, 0, 0}, {0, 255, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // The library takes its own copy of the map, so the one made here is still ours to free at the
  // end.
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 2, 0, map);
  EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
  if (pixels) {
    std::vector<GifPixelType> line(w, 0);
    for (uint32_t y = 0; y < h; ++y) EGifPutLine(gif, line.data(), static_cast<int>(w));
  }
  gif_close(gif);
  GifFreeMapObject(map);
  return out;
}

// Writes everything before the pixels. The data offset is 54 for 16 and 24 bits, 66 for 32 bits
// with its three masks, and 1078 for 8 bits with its palette. `pixel_bytes` is only announced, and
// the caller decides whether the pixels follow.
void bmp_headers(std::vector<uint8_t>& out, uint32_t w, uint32_t h, int bpp, uint32_t pixel_bytes) {
  const uint32_t palette = bpp == 8 ? 256 * 4 : 0;
  const uint32_t masks = bpp == 32 ? 12 : 0;
  const uint32_t data_at = 14 + 40 + masks + palette;
  out.push_back('B'), out.push_back('M');
  put32(out, data_at + pixel_bytes);
  put32(out, 0);
  put32(out, data_at);
  put32(out, 40);
  put32(out, w);
  // A positive height means that rows are stored bottom up. The pictures made here have equal
  // rows, so the order does not show.
  put32(out, h);
  put16(out, 1);
  put16(out, static_cast<uint32_t>(bpp));
  // Type 3 says that channel masks follow the header, and they are written last. The other depths
  // use 0, plain pixels, where 16 bits means five bits a channel.
  put32(out, bpp == 32 ? 3 : 0);
  put32(out, pixel_bytes);
  put32(out, 2835), put32(out, 2835), put32(out, 0), put32(out, 0);
  if (bpp == 32) put32(out, 0x00FF0000), put32(out, 0x0000FF00), put32(out, 0x000000FF);
}

}  // namespace

// Returns the block with its six-byte "Exif" prefix, which the JPEG marker needs and the PNG and
// WebP writers cut off. Without an orientation it holds a resolution tag instead, giving a valid
// block that says nothing about turning.
std::vector<uint8_t> exif_block(std::optional<int> orientation) {
  ExifData* data = exif_data_new();
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_MOTOROLA);
  ExifEntry* entry = exif_entry_new();
  // The entry must belong to a directory before it is initialised, since libexif takes the byte
  // order from the parent and does nothing without one.
  exif_content_add_entry(data->ifd[EXIF_IFD_0], entry);
  if (orientation) {
    exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
    // The byte order must be the one set on the data above, or the number would be read back with
    // its bytes swapped.
    exif_set_short(entry->data, EXIF_BYTE_ORDER_MOTOROLA, static_cast<ExifShort>(*orientation));
  } else {
    exif_entry_initialize(entry, EXIF_TAG_X_RESOLUTION);
  }
  // The directory holds its own reference, so this gives up only ours.
  exif_entry_unref(entry);
  unsigned char* bytes = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &bytes, &size);
  std::vector<uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  exif_data_unref(data);
  return out;
}

std::vector<uint8_t> png_bytes(uint32_t w, uint32_t h, Rgba fill, PngOptions options) {
  return png_write(w, h, fill, options, h);
}

std::vector<uint8_t> png_header_bytes(uint32_t w, uint32_t h, PngColor color, int depth) {
  return png_write(w, h, {}, {.color = color, .depth = depth}, 1);
}

std::vector<uint8_t> jpeg_rows(uint32_t w, uint32_t h, const JpegRowFill& fill,
                               std::optional<int> orientation) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a fatal libjpeg error, so sizes the library refuses,
  // such as 0, do not return from here.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer of size 0, libjpeg allocates and grows the memory itself. The
  // pointer and size are final only after `jpeg_finish_compress`.
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that has to be set first.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (orientation) {
    const std::vector<uint8_t> exif = exif_block(orientation);
    // Extra markers must come after the start of compression and before the first scanline.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned int>(exif.size()));
  }
  std::vector<uint8_t> row(size_t{w} * 3);
  while (cinfo.next_scanline < h) {
    // Called once a row from the top down, with the same buffer each time. A fill must set every
    // byte, or the row before shows through.
    fill(cinfo.next_scanline, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

std::vector<uint8_t> jpeg_bytes(uint32_t w, uint32_t h, Rgba fill, std::optional<int> orientation) {
  return jpeg_rows(
      w, h,
      [&](uint32_t, uint8_t* row) {
        for (uint32_t x = 0; x < w; ++x)
          row[x * 3] = fill.r, row[x * 3 + 1] = fill.g, row[x * 3 + 2] = fill.b;
      },
      orientation);
}

// Red grows from left to right and green from top to bottom, while blue follows a 64-step pattern.
// The fixed seed makes the bytes repeatable for one encoder.
std::vector<uint8_t> camera_jpeg_bytes(uint32_t w, uint32_t h, std::optional<int> orientation) {
  std::mt19937 rng(3);
  return jpeg_rows(
      w, h,
      [&](uint32_t y, uint8_t* row) {
        for (uint32_t x = 0; x < w; ++x) {
          // One draw a pixel gives -4 to 4, and the same amount is added to all three channels.
          // Clamping keeps the dark and bright edges from wrapping round.
          const int n = static_cast<int>(rng() % 9) - 4;
          row[x * 3] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + n, 0, 255));
          row[x * 3 + 1] =
              static_cast<uint8_t>(std::clamp(static_cast<int>(y * 255 / h) + n, 0, 255));
          row[x * 3 + 2] =
              static_cast<uint8_t>(std::clamp(128 + static_cast<int>((x ^ y) & 63) + n, 0, 255));
        }
      },
      orientation);
}

std::vector<uint8_t> gif_bytes(uint32_t w, uint32_t h, Rgba fill) {
  return gif_write(w, h, fill, true);
}
std::vector<uint8_t> gif_header_bytes(uint32_t w, uint32_t h) { return gif_write(w, h, {}, false); }

// Without an orientation the encoder's bytes are returned as they are. With one, they are
// rewrapped in the extended form. Only the lossless option keeps the marks exact.
std::vector<uint8_t> webp_bytes(uint32_t w, uint32_t h, Rgba fill, WebpOptions options) {
  std::vector<uint8_t> rgba(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba p = at(x, y, fill, options.marked);
      uint8_t* q = rgba.data() + (size_t{y} * w + x) * 4;
      q[0] = p.r, q[1] = p.g, q[2] = p.b, q[3] = p.a;
    }
  }
  uint8_t* mem = nullptr;
  const int stride = static_cast<int>(w * 4);
  const size_t size = options.lossless ? WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w),
                                                                static_cast<int>(h), stride, &mem)
                                       : WebPEncodeRGBA(rgba.data(), static_cast<int>(w),
                                                        static_cast<int>(h), stride, 90, &mem);
  std::vector<uint8_t> simple(mem, mem + size);
  WebPFree(mem);
  if (!options.orientation) return simple;
  // The extended form: a VP8X chunk announcing EXIF, the picture's own chunk, then EXIF.
  std::vector<uint8_t> exif = exif_block(options.orientation);
  // Drops the "Exif" prefix, so the chunk starts with the TIFF header.
  exif.erase(exif.begin(), exif.begin() + 6);
  // The body starts at "WEBP" because the RIFF size counts everything after the size field, that
  // word included.
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  // Ten bytes of payload: one of flags, three reserved, and three each for width and height.
  put32(body, 10);
  body.push_back(0x08);
  body.push_back(0), body.push_back(0), body.push_back(0);
  // The canvas size is stored less one in 24 bits, low byte first: a width of 300 becomes 299, or
  // 2B 01 00. Both sides must be at least 1.
  for (uint32_t v : {w - 1, h - 1}) {
    body.push_back(static_cast<uint8_t>(v)), body.push_back(static_cast<uint8_t>(v >> 8)),
        body.push_back(static_cast<uint8_t>(v >> 16));
  }
  // Skips "RIFF", the old size and "WEBP", twelve bytes in all, as the new wrapper brings its own.
  body.insert(body.end(), simple.begin() + 12, simple.end());
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  put32(body, static_cast<uint32_t>(exif.size()));
  body.insert(body.end(), exif.begin(), exif.end());
  // RIFF chunks start at even offsets. The padding byte is not counted in the chunk's own size but
  // is counted in the file's.
  if (exif.size() % 2 != 0) body.push_back(0);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  put32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `bpp` must be 8, 16, 24 or 32.
std::vector<uint8_t> bmp_bytes(uint32_t w, uint32_t h, Rgba fill, int bpp) {
  // Rows are padded to a multiple of four bytes: three pixels at 24 bits take 9 bytes and are
  // stored in 12.
  const uint32_t row_bytes = (w * static_cast<uint32_t>(bpp) + 31) / 32 * 4;
  std::vector<uint8_t> out;
  bmp_headers(out, w, h, bpp, row_bytes * h);
  if (bpp == 8) {
    // Palette entries are blue, green, red and a zero. The 255 empty ones after the fill make up
    // the 1,024 bytes that the header counted.
    out.insert(out.end(), {fill.b, fill.g, fill.r, 0});
    for (int i = 1; i < 256; ++i) out.insert(out.end(), {0, 0, 0, 0});
  }
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row(row_bytes, 0);
    for (uint32_t x = 0; x < w; ++x) {
      switch (bpp) {
        case 8:
          row[x] = 0;
          break;
        case 16: {
          // Five bits a channel with red on top: white gives 0x7FFF and pure red 0x7C00.
          const uint32_t v =
              uint32_t{fill.r} >> 3 << 10 | uint32_t{fill.g} >> 3 << 5 | uint32_t{fill.b} >> 3;
          row[x * 2] = static_cast<uint8_t>(v), row[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
          break;
        }
        case 24:
          row[x * 3] = fill.b, row[x * 3 + 1] = fill.g, row[x * 3 + 2] = fill.r;
          break;
        default:
          row[x * 4] = fill.b, row[x * 4 + 1] = fill.g, row[x * 4 + 2] = fill.r, row[x * 4 + 3] = 0;
          break;
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Yields the 54 header bytes alone. For 100 by 50 they announce 15,000 bytes of pixels, 300 a row,
// and a file of 15,054.
std::vector<uint8_t> bmp_header_bytes(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  bmp_headers(out, w, h, 24, ((w * 24 + 31) / 32 * 4) * h);
  return out;
}

// Decodes the whole picture, so a size comes back only if the pixels can be read too. Bytes that
// do not decode give {0, 0}.
std::pair<int, int> webp_size(const std::vector<uint8_t>& bytes) {
  int w = 0, h = 0;
  uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (px == nullptr) return {0, 0};
  WebPFree(px);
  return {w, h};
}

// Four bytes a pixel in RGBA order with no row padding, so pixel (x, y) starts at (y * w + x) * 4.
// Undecodable bytes give an empty vector.
std::vector<uint8_t> webp_pixels(const std::vector<uint8_t>& bytes) {
  int w = 0, h = 0;
  uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (px == nullptr) return {};
  std::vector<uint8_t> out(px, px + size_t(w) * size_t(h) * 4);
  WebPFree(px);
  return out;
}

// Reads the headers without decoding pixels. Unreadable bytes count as having no alpha.
bool webp_has_alpha(const std::vector<uint8_t>& bytes) {
  WebPBitstreamFeatures features{};
  return WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK &&
         features.has_alpha;
}

std::pair<uint32_t, uint32_t> jpeg_size(const std::vector<uint8_t>& bytes) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  std::vector<uint8_t> row(size_t{cinfo.output_width} * cinfo.output_components);
  // All rows are read although only the size is returned, because `jpeg_finish_decompress` treats
  // unread rows as a fatal error.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  const std::pair<uint32_t, uint32_t> out{cinfo.output_width, cinfo.output_height};
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace vell::testing

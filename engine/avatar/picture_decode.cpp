// The five decoders of profile photos. Each reads the header first and refuses a picture past
// the limits before it makes a pixel buffer; every decoding failure is "not_image".
//
// libpng and libjpeg report errors by longjmp: their decoding runs in functions whose locals
// are plain values, with everything that owns memory kept in a context the caller holds, so a
// jump skips no destructor.
#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "engine/avatar/picture.hpp"

namespace vell {

namespace {

// Counts the calls of `AvatarPicture::blank`, read back through `avatar_pixel_buffers_made`.
// Relaxed order is enough because no other data is published through it.
std::atomic<uint64_t> g_pixel_buffers{0};

// Builds the one error that the decoders return for a refused size as well as for broken data, so
// a caller cannot tell the two apart by the text.
std::unexpected<std::string> not_image() { return std::unexpected(std::string(kAvatarNotImage)); }

// Whether a decoded picture of that size and sample size stays within the limits.
bool within_limits(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  // An empty picture is refused here, so the code after this check may divide by a side or
  // subtract one from it.
  if (width == 0 || height == 0) return false;
  // The sides are capped before they are multiplied, so the product below works on bounded
  // factors.
  if (width > kAvatarMaxSide || height > kAvatarMaxSide) return false;
  // The sample size is the one the caller names, not always the 4 bytes of the RGBA buffer: 100 x
  // 50 at 3 bytes counts as 15000 bytes, though its buffer takes 20000.
  return width * height * bytes_per_pixel <= kAvatarMaxPixelBytes;
}

// ---- PNG ------------------------------------------------------------------------------------

struct PngContext {
  std::span<const uint8_t> in;
  size_t pos = 0;
  AvatarPicture picture;
  std::vector<png_bytep> rows;
  std::vector<uint8_t> exif;
  jmp_buf jump;
};

// Hands libpng the next `length` bytes of the input. `pos` never passes the size of `in`, so the
// subtraction cannot wrap: with 100 bytes and `pos` at 90, a request for 20 exceeds the 10 left
// and ends the decoding, since `png_error` does not return.
void png_read_mem(png_structp png, png_bytep out, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > ctx->in.size() - ctx->pos) png_error(png, "truncated");
  std::memcpy(out, ctx->in.data() + ctx->pos, length);
  ctx->pos += length;
}

// libpng requires that its error handler never returns. This one finds the context through the
// error pointer given at creation and jumps to the `setjmp` in `png_decode_core`, which then
// returns false.
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::longjmp(ctx->jump, 1);
}

// Replaces libpng's default handler, which prints to stderr. A warning alone does not stop the
// decoding.
void png_quiet(png_structp, png_const_charp) {}

// Copies the EXIF block out of libpng's info struct, which owns `data` and is destroyed before the
// caller uses the block. It is called twice, and the `empty` test keeps the block found first.
void png_take_exif(png_structp png, png_infop info, PngContext* ctx) {
#ifdef PNG_eXIf_SUPPORTED
  png_uint_32 length = 0;
  png_bytep data = nullptr;
  if (ctx->exif.empty() && png_get_eXIf_1(png, info, &length, &data) != 0 && data != nullptr) {
    ctx->exif.assign(data, data + length);
  }
#else
  (void)png, (void)info, (void)ctx;
#endif
}

// Plain locals only (see the top of the file).
bool png_decode_core(PngContext* ctx, png_structp png, png_infop info) {
  // Armed before any other libpng call in this function, since each of them may jump. The second
  // return from `setjmp` reads none of the locals below, whose values could be stale by then.
  if (setjmp(ctx->jump) != 0) return false;
  png_set_read_fn(png, ctx, png_read_mem);
  // Makes libpng itself refuse a larger header while reading it; `within_limits` then judges the
  // total of bytes.
  png_set_user_limits(png, kAvatarMaxSide, kAvatarMaxSide);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
  // The picture as the decoder delivers it: its channels at its own sample size.
  uint64_t channels = (color & PNG_COLOR_MASK_PALETTE) ? 3 : (color & PNG_COLOR_MASK_COLOR) ? 3 : 1;
  // Transparency given by a tRNS chunk becomes a real channel on expansion, so it is counted as
  // one: RGB with tRNS is 4 channels, and 16-bit grey with alpha is 2 channels of 2 bytes.
  if ((color & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) ++channels;
  const uint64_t sample = depth == 16 ? 2 : 1;
  if (!within_limits(width, height, channels * sample)) return false;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  // Together with the calls around it, this brings each colour type to 8-bit RGBA: 16-bit samples
  // lose their low byte, grey is repeated into three channels, and a picture without alpha gets
  // 255 as its fourth byte.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the requested transformations to the info struct. Without it `png_get_rowbytes` would
  // still give the size of the file's own rows.
  png_read_update_info(png, info);
  // The row pointers below are spaced `width * 4` bytes apart, so libpng must write exactly that
  // much per row; longer rows would run into the next one and past the buffer's end.
  if (png_get_rowbytes(png, info) != size_t{width} * 4) return false;
  // An eXIf chunk may stand before or after the pixel data. This call takes one that came before;
  // the call after `png_read_end` takes one that came later.
  png_take_exif(png, info, ctx);
  ctx->picture = AvatarPicture::blank(width, height);
  // libpng wants an array of row pointers, because an interlaced picture is filled in several
  // passes over the same rows. The array lives in the context so that a jump does not leak it.
  ctx->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    ctx->rows[y] = ctx->picture.rgba.get() + size_t{y} * width * 4;
  png_read_image(png, ctx->rows.data());
  png_read_end(png, info);
  png_take_exif(png, info, ctx);
  return true;
}

// Owns the libpng structs and the context around `png_decode_core`. `exif` is written only on
// success and stays empty when the picture has no such block.
std::expected<AvatarPicture, std::string> decode_png(std::span<const uint8_t> bytes,
                                                     std::vector<uint8_t>& exif) {
  PngContext ctx;
  ctx.in = bytes;
  // The context goes in as the error pointer, which `png_fail` reads back. The input pointer is a
  // separate one, set in `png_decode_core`.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_fail, png_quiet);
  if (png == nullptr) return not_image();
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return not_image();
  }
  const bool ok = png_decode_core(&ctx, png, info);
  // Reached after a clean decode and after a jump alike, so the structs are released on both
  // paths.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return not_image();
  exif = std::move(ctx.exif);
  return std::move(ctx.picture);
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegContext {
  // Must stay the first member: `jpeg_fail` gets only the pointer to this struct and casts it back
  // to the whole context.
  jpeg_error_mgr err{};
  jmp_buf jump;
  AvatarPicture picture;
  std::vector<uint8_t> row;  // CMYK rows, converted here
  std::vector<uint8_t> exif;
};

// libjpeg's default `error_exit` ends the process; this one jumps to the `setjmp` armed last, in
// `jpeg_read_head` or `jpeg_read_body`.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->err);
  std::longjmp(ctx->jump, 1);
}

// Warnings pass, except the end of the data before the picture's end: a cut file is broken.
void jpeg_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings, others are trace messages. When its data runs out, libjpeg's
  // memory source gives this warning and then supplies an end marker of its own, so without the
  // jump a cut file would decode with its missing part filled in.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

// The header and the EXIF block; the limits checked on the header's size. Plain locals only.
bool jpeg_read_head(JpegContext* ctx, jpeg_decompress_struct* cinfo,
                    std::span<const uint8_t> bytes) {
  // Also catches failures of `jpeg_create_decompress`. The caller has zeroed `cinfo`, so
  // destroying it is harmless even when it was never fully created.
  if (setjmp(ctx->jump) != 0) return false;
  jpeg_create_decompress(cinfo);
  // Coefficient buffers of progressive pictures count against the same memory.
  cinfo->mem->max_memory_to_use = static_cast<long>(kAvatarMaxPixelBytes);
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Must come before `jpeg_read_header`, which otherwise skips these markers. The length limit of
  // 0xFFFF keeps a marker whole, as its length field has only 16 bits.
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    // APP1 also carries other data, such as XMP, so the signature decides. The length is tested
    // first to keep `memcmp` inside the marker; the signature stays in the copy, where
    // `exif_orientation` recognises it.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      ctx->exif.assign(m->data, m->data + m->data_length);
      break;
    }
  }
  // Grey counts as one byte per pixel, YCbCr as 3 and CMYK as 4. This is the full size from the
  // header, so a picture past the limits is refused even if a reduced decode of it would fit.
  const uint64_t channels =
      cinfo->num_components >= 3 ? static_cast<uint64_t>(cinfo->num_components) : 1;
  return within_limits(cinfo->image_width, cinfo->image_height, channels);
}

// The pixels at `eighths` / 8 of the full size. Plain locals only.
bool jpeg_read_body(JpegContext* ctx, jpeg_decompress_struct* cinfo, unsigned eighths) {
  // Armed anew, because the `setjmp` of `jpeg_read_head` is void once that function has returned.
  if (setjmp(ctx->jump) != 0) return false;
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are delivered as CMYK and
  // converted below. Other colour spaces are asked for as RGBA directly.
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The scale has to be set between the header and `jpeg_start_decompress`, which works out the
  // output size from it and rounds up: a width of 1001 at 4 eighths gives 501.
  cinfo->scale_num = eighths;
  cinfo->scale_denom = 8;
  jpeg_start_decompress(cinfo);
  const uint32_t width = cinfo->output_width, height = cinfo->output_height;
  // Checked again at 4 bytes per pixel, since a grey or YCbCr picture that passed by its own
  // channels may need a larger RGBA buffer.
  if (!within_limits(width, height, 4)) return false;
  ctx->picture = AvatarPicture::blank(width, height);
  if (cmyk) ctx->row.resize(size_t{width} * 4);
  while (cinfo->output_scanline < height) {
    // The row address is taken before the read, because `jpeg_read_scanlines` advances
    // `output_scanline`.
    uint8_t* out = ctx->picture.rgba.get() + size_t{cinfo->output_scanline} * width * 4;
    JSAMPROW row = cmyk ? ctx->row.data() : out;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
    if (cmyk) {
      // Adobe's CMYK JPEGs store the inks inverted, as nearly all of them are.
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = ctx->row.data() + size_t{x} * 4;
        // With inverted inks 255 means no ink, so colour times black gives the light left over: a
        // cyan byte of 200 with a black byte of 128 gives 200 * 128 / 255 = 100 for red.
        out[x * 4 + 0] = static_cast<uint8_t>(p[0] * p[3] / 255);
        out[x * 4 + 1] = static_cast<uint8_t>(p[1] * p[3] / 255);
        out[x * 4 + 2] = static_cast<uint8_t>(p[2] * p[3] / 255);
        out[x * 4 + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// The decoded JPEG and the eighths of its size it was decoded at.
struct JpegDecoded {
  AvatarPicture picture;
  unsigned eighths = 8;
  uint32_t full_width = 0;  // the header's, before turning
  uint32_t full_height = 0;
};

// Works in two steps, so that the size and orientation from the header can choose the scale before
// any pixel is decoded. A null `wish` means full size. `exif` is set only on success.
std::expected<JpegDecoded, std::string> decode_jpeg(std::span<const uint8_t> bytes,
                                                    std::vector<uint8_t>& exif,
                                                    AvatarDecodeWish wish, const void* arg) {
  JpegContext ctx;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&ctx.err);
  ctx.err.error_exit = jpeg_fail;
  ctx.err.emit_message = jpeg_message;
  bool ok = jpeg_read_head(&ctx, &cinfo, bytes);
  unsigned eighths = 8;
  if (ok && wish != nullptr) {
    const std::optional<int> orientation = exif_orientation(ctx.exif);
    // Orientations 5 to 8 exchange the axes, and `wish` must see the picture as it will stand
    // upright: a stored 4000 x 3000 with orientation 6 is passed on as 3000 x 4000.
    const bool swap = orientation && *orientation >= 5;
    const uint32_t w = cinfo.image_width, h = cinfo.image_height;
    const double least = wish(swap ? h : w, swap ? w : h, arg);
    // Halves, quarters and eighths only: libjpeg-turbo's vector code covers those inverse
    // DCTs, and its other scales run slower than the half. A hair of slack so that an exact
    // scale is not missed by rounding.
    for (unsigned smaller : {4u, 2u, 1u}) {
      // Takes the smallest scale that is still at least the wished one. A wish of 0.3 accepts 4/8
      // and stops at 2/8, giving a half; a wish of 0.25 gives 2/8; a wish above 0.5 keeps all 8
      // eighths.
      if (smaller / 8.0 < least - 1e-9) break;
      eighths = smaller;
    }
  }
  if (ok) ok = jpeg_read_body(&ctx, &cinfo, eighths);
  // Saved before `cinfo` is destroyed. They are the header's values and are not changed by the
  // scale.
  const uint32_t full_width = cinfo.image_width, full_height = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return not_image();
  exif = std::move(ctx.exif);
  return JpegDecoded{std::move(ctx.picture), eighths, full_width, full_height};
}

// ---- GIF: the first frame on the logical screen ----------------------------------------------

struct GifInput {
  std::span<const uint8_t> in;
  size_t pos = 0;
};

// Gives giflib as many bytes as are left and returns that number. At the end of the data the count
// falls short, which giflib takes as a read error.
int gif_read_mem(GifFileType* gif, GifByteType* out, int length) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  if (length < 0) return 0;
  const size_t n = std::min(static_cast<size_t>(length), input->in.size() - input->pos);
  std::memcpy(out, input->in.data() + input->pos, n);
  input->pos += n;
  return static_cast<int>(n);
}

// Lets `unique_ptr` close the file on each of the many early returns of `decode_gif`. The closing
// error is dropped, since by then the result is settled.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Walks the records up to the first image, draws it on a transparent canvas of the logical
// screen's size and returns. Later frames are not read.
std::expected<AvatarPicture, std::string> decode_gif(std::span<const uint8_t> bytes) {
  GifInput input{bytes, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, gif_read_mem, &error));
  if (!gif) return not_image();
  // A negative size becomes 0, which `within_limits` refuses.
  const auto width = static_cast<uint32_t>(std::max(gif->SWidth, 0));
  const auto height = static_cast<uint32_t>(std::max(gif->SHeight, 0));
  if (!within_limits(width, height, 4)) return not_image();
  // -1 means that no index is transparent; it cannot equal a pixel, whose index comes from an
  // unsigned byte.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return not_image();
    if (type == TERMINATE_RECORD_TYPE) return not_image();  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return not_image();
      // `ext[0]` is the length of the block and its data starts at `ext + 1`. The colour control
      // block applies to the image after it, so the last one before the image counts.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read through, or the next record type would be taken
      // from the middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return not_image();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return not_image();
    const GifImageDesc& desc = gif->Image;
    // A colour map of the frame's own takes precedence over the one for the whole file.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
      return not_image();
    // The frame has a size of its own, separate from the screen checked above, and it sets the
    // size of `line` and `order`.
    if (desc.Width > static_cast<int>(kAvatarMaxSide) ||
        desc.Height > static_cast<int>(kAvatarMaxSide))
      return not_image();
    AvatarPicture picture = AvatarPicture::blank(width, height);
    // The frame may cover only a part of the screen and may skip transparent pixels, so the
    // unwritten rest must be zero, which is fully transparent.
    std::memset(picture.rgba.get(), 0, picture.byte_size());
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    // Interlaced rows arrive in four passes.
    std::vector<int> order;
    order.reserve(static_cast<size_t>(desc.Height));
    if (desc.Interlace) {
      for (int start : {0, 4, 2, 1}) {
        // For 10 rows the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9, so each row appears
        // exactly once.
        const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
        for (int y = start; y < desc.Height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) order.push_back(y);
    }
    for (int y : order) {
      // Each row is read even when it lies below the screen, as the rows can only be read in
      // sequence; only the drawing is skipped.
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return not_image();
      const int64_t py = int64_t{desc.Top} + y;
      if (py >= height) continue;
      uint8_t* out = picture.rgba.get() + static_cast<size_t>(py) * width * 4;
      for (int x = 0; x < desc.Width; ++x) {
        const int64_t px = int64_t{desc.Left} + x;
        // What reaches past the right edge is cut off. The sums are 64-bit, so offset plus
        // position cannot overflow.
        if (px >= width) break;
        const int index = line[static_cast<size_t>(x)];
        // An index past the end of the colour map is treated like the transparent one, leaving the
        // pixel empty instead of reading outside the map.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        uint8_t* p = out + px * 4;
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
    return picture;
  }
}

// ---- WebP -----------------------------------------------------------------------------------

std::expected<AvatarPicture, std::string> decode_webp(std::span<const uint8_t> bytes,
                                                      std::vector<uint8_t>& exif) {
  WebPBitstreamFeatures features{};
  // Reads only the header, so size, alpha and animation are known before any pixel is decoded.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return not_image();
  // The simple decoding call below handles a single still image only.
  if (features.has_animation) return not_image();
  const uint64_t channels = features.has_alpha ? 4 : 3;
  if (!within_limits(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height),
                     channels))
    return not_image();
  WebPData data{bytes.data(), bytes.size()};
  // The demuxer serves only to find the EXIF chunk. If it cannot be made, the picture is still
  // decoded, just without an orientation.
  if (WebPDemuxer* demux = WebPDemux(&data)) {
    WebPChunkIterator chunk{};
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      // Copied before the iterator and the demuxer are released.
      exif.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }
  AvatarPicture picture = AvatarPicture::blank(static_cast<uint32_t>(features.width),
                                               static_cast<uint32_t>(features.height));
  const size_t stride = size_t{picture.width} * 4;
  // On failure the buffer may be partly filled; it is dropped with `picture`.
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), picture.rgba.get(), picture.byte_size(),
                         static_cast<int>(stride)) == nullptr)
    return not_image();
  return picture;
}

// ---- BMP ------------------------------------------------------------------------------------

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before the shift, as a byte shifted by 24 would not fit a signed int.
  // There is no range check here: callers make sure that four bytes exist at `at`.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
// Little-endian like `le32`: the bytes 34 12 (hex) give 0x1234. Two bytes must exist at `at`.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// A channel under a bit mask, widened to 8 bits.
struct MaskField {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Finds the lowest set bit and the length of the run from there: 0x07E0 gives shift 5 and 6
  // bits. A zero mask must leave early, since the search for a set bit would never end; its `read`
  // then gives 0.
  static MaskField of(uint32_t mask) {
    MaskField f{mask, 0, 0};
    if (mask == 0) return f;
    while (((mask >> f.shift) & 1) == 0) ++f.shift;
    while (f.shift + f.bits < 32 && ((mask >> (f.shift + f.bits)) & 1) != 0) ++f.bits;
    return f;
  }
  uint8_t read(uint32_t pixel) const {
    if (bits == 0) return 0;
    const uint32_t v = (pixel & mask) >> shift;
    const uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // Scales to 0..255 with rounding, so full scale is 255 at each depth: for 5 bits, 31 gives 255
    // and 16 gives (16 * 255 + 15) / 31 = 132. The product is 64-bit because a wide mask would
    // overflow 32 bits.
    return static_cast<uint8_t>((uint64_t{v} * 255 + max / 2) / max);
  }
};

// Reads headers, masks and palette, proves that the pixel rows lie within the file, and only then
// makes the picture. After that the one refusal left is a palette index out of range.
std::expected<AvatarPicture, std::string> decode_bmp(std::span<const uint8_t> b) {
  // 14 bytes of file header and the 12 of the shortest info header, which covers the fixed reads
  // of the first branch.
  if (b.size() < 26) return not_image();
  const uint32_t data_at = le32(b, 10);
  const uint32_t header = le32(b, 14);
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, colors = 0;
  size_t palette_entry = 4;
  if (header == 12) {
    // The short header has 16-bit sizes and no compression field, and its palette entries take 3
    // bytes instead of 4.
    width = le16(b, 18), height = static_cast<int16_t>(le16(b, 20)), bpp = le16(b, 24);
    palette_entry = 3;
  } else if (header >= 40 && header <= 124) {
    // Must precede the reads below, which go up to byte 49; the shortest header allowed here ends
    // at byte 54.
    if (b.size() < 14 + size_t{header}) return not_image();
    width = static_cast<int32_t>(le32(b, 18));
    height = static_cast<int32_t>(le32(b, 22));
    if (le16(b, 26) != 1) return not_image();
    bpp = le16(b, 28);
    compression = le32(b, 30);
    colors = le32(b, 46);
  } else {
    return not_image();
  }
  // A negative height marks rows stored from the top. The value is held in 64 bits, so even the
  // lowest 32-bit number can be negated.
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0) return not_image();
  uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return not_image();
    size_t at = 14 + 40;  // the masks follow an info header, or are part of a longer one
    if (b.size() < at + 12) return not_image();
    rmask = le32(b, at), gmask = le32(b, at + 4), bmask = le32(b, at + 8);
    // An alpha mask is read only where the compression code or the header's length says there is
    // one. Without it `amask` stays 0 and the picture is opaque.
    if ((compression == 6 || header >= 56) && b.size() >= at + 16) amask = le32(b, at + 12);
  } else if (compression == 0) {
    // The fixed layouts without masks in the file: 5 bits per channel at 16 bits, 8 per channel at
    // 32. The fourth byte of a 32-bit pixel is ignored.
    if (bpp == 16) rmask = 0x7C00, gmask = 0x03E0, bmask = 0x001F;
    if (bpp == 32) rmask = 0xFF0000, gmask = 0xFF00, bmask = 0xFF;
  } else {
    return not_image();  // run-length and embedded JPEG/PNG bodies are not read
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return not_image();
  const uint64_t channels = (bpp <= 8 || bpp == 24 || amask == 0) ? 3 : 4;
  if (!within_limits(static_cast<uint64_t>(width), static_cast<uint64_t>(height), channels))
    return not_image();
  // The palette sits between the headers and the pixels.
  std::vector<std::array<uint8_t, 3>> palette;
  if (bpp <= 8) {
    // A count of 0, or one larger than the depth can address, means a full palette: 256 entries at
    // 8 bits, 16 at 4.
    const size_t count = colors == 0 || colors > (1u << bpp) ? (1u << bpp) : colors;
    const size_t at = 14 + header;
    if (b.size() < at + count * palette_entry) return not_image();
    palette.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t p = at + i * palette_entry;
      // Entries are stored as blue, green, red and kept here as red, green, blue.
      palette[i] = {b[p + 2], b[p + 1], b[p]};
    }
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) /
  // 32 * 4 gives 16 bytes.
  const uint64_t row_bytes = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
  // The first test keeps the subtraction in the second from wrapping. Together they show that all
  // rows lie inside the file, so the loop reads without further checks.
  if (data_at > b.size() || row_bytes * static_cast<uint64_t>(height) > b.size() - data_at)
    return not_image();
  const MaskField fr = MaskField::of(rmask), fg = MaskField::of(gmask), fb = MaskField::of(bmask),
                  fa = MaskField::of(amask);
  AvatarPicture picture =
      AvatarPicture::blank(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row =
        b.data() + data_at + static_cast<size_t>(row_bytes) * static_cast<size_t>(y);
    // Without a negative height the first stored row is the bottom one: of 10 rows, stored row 0
    // goes to row 9.
    const int64_t out_y = top_down ? y : height - 1 - y;
    uint8_t* out = picture.rgba.get() + static_cast<size_t>(out_y) * static_cast<size_t>(width) * 4;
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = out + x * 4;
      if (bpp <= 8) {
        const uint32_t bit = static_cast<uint32_t>(x) * bpp;
        // Pixels are packed from the high bits down. At 4 bits, x = 3 starts at bit 12, that is
        // byte 1 with shift 8 - 4 - 4 = 0, the low half; x = 2 takes the high half of the same
        // byte.
        const uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // Possible when the file declares fewer colours than its depth can address.
        if (index >= palette.size()) return not_image();
        p[0] = palette[index][0], p[1] = palette[index][1], p[2] = palette[index][2], p[3] = 255;
      } else if (bpp == 24) {
        const uint8_t* s = row + x * 3;
        p[0] = s[2], p[1] = s[1], p[2] = s[0], p[3] = 255;
      } else {
        const uint32_t v =
            bpp == 16 ? le16({row, static_cast<size_t>(row_bytes)}, static_cast<size_t>(x) * 2)
                      : le32({row, static_cast<size_t>(row_bytes)}, static_cast<size_t>(x) * 4);
        p[0] = fr.read(v), p[1] = fg.read(v), p[2] = fb.read(v);
        p[3] = amask != 0 ? fa.read(v) : 255;
      }
    }
  }
  return picture;
}

// `magic` made from a plain literal ends at its first zero byte, so a signature containing zeros
// must be passed with its length, as `exif_orientation` does.
bool starts_with(std::span<const uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

// The single place here where pixel buffers are made and counted. The contents are undefined, so a
// caller that may leave pixels out has to clear the buffer, as `decode_gif` does.
AvatarPicture AvatarPicture::blank(uint32_t width, uint32_t height) {
  g_pixel_buffers.fetch_add(1, std::memory_order_relaxed);
  AvatarPicture picture;
  picture.width = width;
  picture.height = height;
  // Not zeroed: a decoder writes every byte, and a huge buffer stays untouched until then.
  picture.rgba.reset(new uint8_t[size_t{width} * height * 4]);
  return picture;
}

uint64_t avatar_pixel_buffers_made() { return g_pixel_buffers.load(std::memory_order_relaxed); }

// Gives the orientation only if it is a well-formed value from 1 to 8; anything else is nullopt,
// which the callers treat as upright.
std::optional<int> exif_orientation(std::span<const uint8_t> exif) {
  if (exif.empty()) return std::nullopt;
  // libexif reads a block with its "Exif\0\0" header; PNG and WebP carry the TIFF part alone.
  std::vector<uint8_t> block;
  if (!starts_with(exif, std::string_view("Exif\0\0", 6))) {
    block.assign({'E', 'x', 'i', 'f', 0, 0});
  }
  block.insert(block.end(), exif.begin(), exif.end());
  // The load call takes the size as an unsigned int, so a longer block would be cut by the cast.
  if (block.size() > 0xFFFFFFFFu) return std::nullopt;
  ExifData* data = exif_data_new();
  if (data == nullptr) return std::nullopt;
  // Only unknown tags are skipped: libexif's other default would rewrite the block it reads
  // to its own rules. Clearing every option bit (the three it has) and setting that one back.
  exif_data_unset_option(data, static_cast<ExifDataOption>(0x7));
  exif_data_set_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(data, block.data(), static_cast<unsigned int>(block.size()));
  std::optional<int> out;
  ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_ORIENTATION);
  // Format, count and size are checked before two bytes are read from the entry, since they come
  // from the file.
  if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 &&
      entry->size >= 2) {
    // The byte order is the one declared in the EXIF block itself, not that of the machine.
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (value >= 1 && value <= 8) out = value;
  }
  exif_data_unref(data);
  return out;
}

// Picks the decoder by the leading bytes, turns the result upright and records how its pixels map
// to the full picture. Only JPEG uses `wish`; the other formats come back at scale 1.
std::expected<DecodedPicture, std::string> avatar_decode_reduced(std::span<const uint8_t> bytes,
                                                                 AvatarDecodeWish wish,
                                                                 const void* arg) {
  std::vector<uint8_t> exif;
  // Stays in place when no signature matches, so an unknown format is reported like a broken
  // picture.
  std::expected<AvatarPicture, std::string> decoded = not_image();
  unsigned eighths = 8;
  uint32_t full_w = 0, full_h = 0;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
    decoded = decode_png(bytes, exif);
  } else if (starts_with(bytes, "\xFF\xD8\xFF")) {
    auto jpeg = decode_jpeg(bytes, exif, wish, arg);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    decoded = std::move(jpeg->picture);
    eighths = jpeg->eighths;
    full_w = jpeg->full_width, full_h = jpeg->full_height;
  } else if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
    decoded = decode_gif(bytes);
  } else if (bytes.size() >= 12 && starts_with(bytes, "RIFF") &&
             std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    decoded = decode_webp(bytes, exif);
  } else if (starts_with(bytes, "BM")) {
    decoded = decode_bmp(bytes);
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // At full scale the decoded size is the full one. This also fills in the size for the formats
  // other than JPEG.
  if (eighths == 8) full_w = decoded->width, full_h = decoded->height;
  DecodedPicture out;
  out.scale = eighths / 8.0;
  int orientation = 1;
  if (std::optional<int> given = exif_orientation(exif)) orientation = *given;
  // The decoder's sizes are from before turning; from here on they describe the upright picture,
  // like `out.picture`.
  if (orientation >= 5) std::swap(full_w, full_h);
  out.picture = apply_orientation(std::move(*decoded), orientation);
  out.full_width = full_w;
  out.full_height = full_h;
  // Judged on the full size, so a large photo is not refused because it was decoded at an eighth.
  if (full_w < kAvatarMinSide || full_h < kAvatarMinSide)
    return std::unexpected(std::string(kAvatarTooSmall));
  // A reduced picture's last row and column may stand for a part of a block: where turning it
  // upright mirrored an axis, its first pixel starts that much before the full picture's edge.
  const bool flip_x = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
  const bool flip_y = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  // A width of 1001 at half scale decodes to 501 pixels, which stand for 1002. Mirrored, the
  // surplus lies at the left, and the offset is 1001 - 501 / 0.5 = -1. Unmirrored axes keep their
  // surplus at the far end and need no offset.
  if (flip_x) out.offset_x = full_w - out.picture.width / out.scale;
  if (flip_y) out.offset_y = full_h - out.picture.height / out.scale;
  return out;
}

// A null wish makes this a full-size decode, so the scale and offsets can be dropped.
std::expected<AvatarPicture, std::string> avatar_decode_bytes(std::span<const uint8_t> bytes) {
  auto decoded = avatar_decode_reduced(bytes, nullptr, nullptr);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->picture);
}

std::expected<std::vector<uint8_t>, std::string> avatar_read_checked(
    const std::filesystem::path& path) {
  std::error_code ec;
  // The size is checked before anything is allocated. It also bounds the read: if the file grows
  // meanwhile, only the first `size` bytes are taken.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kAvatarMaxFileBytes) return std::unexpected(std::string(kAvatarTooBig));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // The file may have shrunk since its size was read.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::expected<AvatarPicture, std::string> avatar_decode_checked(const std::filesystem::path& path) {
  auto bytes = avatar_read_checked(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return avatar_decode_bytes(*bytes);
}

}  // namespace vell

#include "engine/sync/account_qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/base/fmt.hpp"

namespace vell {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using Symbol = std::unique_ptr<QRcode, QrFree>;

struct InputFree {
  void operator()(QRinput* in) const { QRinput_free(in); }
};

std::string encoder_error(int err) {
  switch (err) {
    case ERANGE:
      return "data too long";
    case EINVAL:
      return "invalid character";
    default:
      return std::strerror(err);
  }
}

// The smallest symbol at `level`, segments chosen by the encoder (8-bit where nothing
// narrower fits). A text with a NUL byte goes whole as 8-bit data; the empty text is an empty
// input, which the string encoder refuses.
std::expected<Symbol, std::string> encode(std::string_view text, QRecLevel level) {
  errno = 0;
  QRcode* q = nullptr;
  if (text.empty()) {
    std::unique_ptr<QRinput, InputFree> in(QRinput_new2(0, level));
    if (in) q = QRcode_encodeInput(in.get());
  } else if (text.find('\0') != std::string_view::npos) {
    q = QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, level);
  } else {
    const std::string z(text);
    q = QRcode_encodeString(z.c_str(), 0, level, QR_MODE_8, 1);
  }
  if (!q) return std::unexpected(encoder_error(errno ? errno : ENOMEM));
  return Symbol(q);
}

}  // namespace

std::expected<std::string, std::string> qr_svg(std::string_view text) {
  auto symbol = encode(text, QR_ECLEVEL_M);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  if ((*symbol)->version > 16) {
    symbol = encode(text, QR_ECLEVEL_L);
    if (!symbol) return std::unexpected(std::move(symbol.error()));
  }
  const QRcode& q = **symbol;
  const int w = q.width;
  int px = 264 / (w + 8);
  if (px < 3) px = 2;
  const int size = (w + 8) * px;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#FFFFFF\"/>"
      "<path fill=\"#16191F\" d=\"",
      size);
  // One rectangle per run of dark modules in a row.
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w;) {
      if (!(q.data[y * w + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < w && (q.data[y * w + x + run] & 1)) ++run;
      out += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * px, (y + 4) * px, run * px, px, run * px);
      x += run;
    }
  }
  out += "\"/></svg>\n";
  return out;
}

}  // namespace vell

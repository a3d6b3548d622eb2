#include "engine/audio/prepare_audio.hpp"

#include <bit>
#include <cstring>

#include "crdt/white_space.hpp"

namespace vell {

namespace {

constexpr uint64_t kUnknown = ~uint64_t{0};
// Lace sizes add signed differences to earlier sizes that may already lie out of range.
__extension__ typedef __int128 Wide;

struct EbmlNumber {
  uint64_t value = 0;  // kUnknown when all value bits are 1
  uint64_t raw = 0;    // the value bits as written
  size_t length = 0;
};

// An EBML number at `at`: none when the first byte is 0 or the number runs past the end.
// `keep_marker` keeps the length marker in the value, as Matroska writes element IDs.
std::optional<EbmlNumber> read_number(std::span<const uint8_t> b, size_t at, bool keep_marker) {
  if (at >= b.size() || b[at] == 0) return std::nullopt;
  const size_t length = static_cast<size_t>(std::countl_zero(b[at])) + 1;
  if (at + length > b.size()) return std::nullopt;
  uint64_t value = keep_marker ? b[at] : (b[at] & (0xFFu >> length));
  bool all_ones = (b[at] & (0xFFu >> length)) == (0xFFu >> length);
  for (size_t i = 1; i < length; ++i) {
    value = (value << 8) | b[at + i];
    all_ones = all_ones && b[at + i] == 0xFF;
  }
  const uint64_t raw = value;
  if (!keep_marker && all_ones) value = kUnknown;
  return EbmlNumber{value, raw, length};
}

struct Scan {
  bool ebml_seen = false;
  std::optional<AudioBytes> codec_id, codec_private;
  std::optional<uint8_t> channels;
  std::optional<uint64_t> track_number;
  bool opus_known = false;
  uint64_t opus_track = 0;
  WebmOpus out;
};

void check_entry(Scan& s) {
  static constexpr std::string_view kOpus = "A_OPUS";
  if (!s.codec_id || s.codec_id->size() != kOpus.size() ||
      std::memcmp(s.codec_id->data(), kOpus.data(), kOpus.size()) != 0 || !s.track_number) {
    return;
  }
  if (s.codec_private) s.out.opus_head = s.codec_private;
  if (s.channels) s.out.channel_count = *s.channels == 0 ? 1 : *s.channels;
  s.opus_known = true;
  s.opus_track = *s.track_number;
}

std::optional<std::string> read_block(Scan& s, std::span<const uint8_t> c) {
  if (c.empty() || c[0] == 0) return std::nullopt;
  auto track = read_number(c, 0, false);
  if (!track) return std::nullopt;
  if (s.opus_known && track->value != s.opus_track) return std::nullopt;
  const size_t flags_at = track->length + 2;
  const uint8_t flags = flags_at < c.size() ? c[flags_at] : 0;
  std::span<const uint8_t> payload =
      flags_at + 1 <= c.size() ? c.subspan(flags_at + 1) : std::span<const uint8_t>();
  const int lacing = (flags >> 1) & 3;
  if (lacing == 0) {
    s.out.packets.emplace_back(payload.begin(), payload.end());
    return std::nullopt;
  }
  if (payload.empty()) return std::string("lacing vacío");
  const size_t frames = size_t{payload[0]} + 1;
  std::vector<uint64_t> sizes;
  size_t pos = 1;
  if (lacing == 1) {
    while (sizes.size() + 1 < frames) {
      uint64_t size = 0;
      for (;;) {
        if (pos >= payload.size()) return std::string("lacing corto");
        const uint8_t v = payload[pos++];
        size += v;
        if (v != 255) break;
      }
      sizes.push_back(size);
    }
  } else if (lacing == 2) {
    const uint64_t each = (payload.size() - 1) / frames;
    sizes.assign(frames - 1, each);
  } else {
    auto first = read_number(payload, pos, false);
    if (!first) return std::string("lacing EBML");
    pos += first->length;
    // The first size is read even for a single frame, which then yields two packets.
    Wide previous = static_cast<Wide>(first->value);
    sizes.push_back(first->value);
    while (sizes.size() + 1 < frames) {
      auto diff = read_number(payload, pos, false);
      if (!diff) return std::string("lacing EBML");
      pos += diff->length;
      const unsigned bits = 7 * static_cast<unsigned>(diff->length) - 1;
      const Wide bias = (static_cast<Wide>(1) << bits) - 1;
      const Wide next = previous + static_cast<Wide>(diff->raw) - bias;
      previous = next;
      const bool fits = next >= 0 && next <= static_cast<Wide>(INT64_MAX);
      sizes.push_back(fits ? static_cast<uint64_t>(next) : 0);
    }
  }
  // The last frame takes what is left.
  uint64_t before = 0;
  for (uint64_t size : sizes) before = before > UINT64_MAX - size ? UINT64_MAX : before + size;
  const uint64_t left = payload.size() - std::min<uint64_t>(pos, payload.size());
  sizes.push_back(before >= left ? 0 : left - before);
  for (uint64_t size : sizes) {
    const size_t start = std::min(pos, payload.size());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, payload.size() - start));
    s.out.packets.emplace_back(payload.begin() + static_cast<ptrdiff_t>(start),
                               payload.begin() + static_cast<ptrdiff_t>(start + take));
    pos = start + take;
  }
  return std::nullopt;
}

}  // namespace

std::expected<WebmOpus, std::string> read_webm_opus(std::span<const uint8_t> b) {
  if (b.empty()) return std::unexpected(std::string("no es un fichero WebM"));
  Scan s;
  size_t pos = 0;
  while (pos < b.size()) {
    if (b[pos] < 0x10) break;
    auto id = read_number(b, pos, true);
    if (!id) break;
    auto size = read_number(b, pos + id->length, false);
    if (!size) break;
    const size_t data = pos + id->length + size->length;
    switch (id->value) {
      case 0x1A45DFA3:
        s.ebml_seen = true;
        break;
      case 0xAE:
        s.codec_id.reset();
        s.codec_private.reset();
        s.channels.reset();
        s.track_number.reset();
        [[fallthrough]];
      case 0x18538067:
      case 0x1654AE6B:
      case 0xE1:
      case 0x1F43B675:
      case 0xA0:
        pos = data;
        continue;
      default:
        break;
    }
    if (size->value == kUnknown) {
      return std::unexpected(std::string("tamaño desconocido en un elemento simple"));
    }
    const size_t end = size->value > b.size() - data ? b.size() : data + static_cast<size_t>(size->value);
    std::span<const uint8_t> content = b.subspan(data, end - data);
    switch (id->value) {
      case 0x86:
        s.codec_id = AudioBytes(content.begin(), content.end());
        check_entry(s);
        break;
      case 0x63A2:
        s.codec_private = AudioBytes(content.begin(), content.end());
        check_entry(s);
        break;
      case 0x9F:
        if (content.empty()) {
          s.channels.reset();
        } else {
          s.channels = content.back();
        }
        check_entry(s);
        break;
      case 0xD7: {
        uint64_t n = 0;
        for (uint8_t byte : content) n = (n << 8) | byte;
        s.track_number = n;
        check_entry(s);
        break;
      }
      case 0xA3:
      case 0xA1:
        if (auto failed = read_block(s, content)) return std::unexpected(*failed);
        break;
      default:
        break;
    }
    pos = end;
  }
  if (!s.ebml_seen) return std::unexpected(std::string("no es un fichero WebM"));
  if (s.out.packets.empty()) return std::unexpected(std::string("el WebM no tiene audio Opus"));
  return std::move(s.out);
}

std::expected<PreparedAudio, std::string> prepare_audio(std::span<const uint8_t> bytes,
                                                        std::string_view mime,
                                                        std::optional<uint32_t> serial) {
  std::string_view base = mime.substr(0, mime.find(';'));
  std::string type = std::string(trim_white_space(base));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  PreparedAudio out;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "OggS", 4) == 0) {
    out.bytes.assign(bytes.begin(), bytes.end());
    out.mime = "audio/ogg";
    out.ext = "ogg";
    out.duration_ms = ogg_opus_duration_ms(bytes);
    return out;
  }
  static constexpr uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3};
  if ((bytes.size() >= 4 && std::memcmp(bytes.data(), kEbml, 4) == 0) ||
      type.find("webm") != std::string::npos) {
    auto webm = read_webm_opus(bytes);
    if (!webm) return std::unexpected(webm.error());
    std::optional<std::span<const uint8_t>> head;
    if (webm->opus_head) head = std::span<const uint8_t>(*webm->opus_head);
    OggOpusStream ogg = build_ogg_opus(head, webm->channel_count, webm->packets, serial);
    out.bytes = std::move(ogg.bytes);
    out.mime = "audio/ogg";
    out.ext = "ogg";
    out.duration_ms = ogg.duration_ms;
    return out;
  }
  out.bytes.assign(bytes.begin(), bytes.end());
  out.mime = type.empty() ? "application/octet-stream" : type;
  if (type.find("mp4") != std::string::npos || type.find("aac") != std::string::npos ||
      type.find("m4a") != std::string::npos) {
    out.ext = "m4a";
  } else if (type.find("wav") != std::string::npos) {
    out.ext = "wav";
  } else {
    out.ext = "bin";
  }
  return out;
}

}  // namespace vell

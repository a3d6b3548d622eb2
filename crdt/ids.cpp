#include "crdt/ids.hpp"
#include "crdt/key_prefix.hpp"
#include "crdt/random_source.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "crdt/panic.hpp"

namespace vell {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Value of a lowercase hex digit, or -1.
constexpr int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr int any_hex_value(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lower_hex_value(c);
}

// Writes the 16 digits of the actor at `out`.
void write_actor_hex(char* out, ActorId actor) {
  for (int i = 15; i >= 0; --i) {
    out[i] = kHexDigits[actor & 0xF];
    actor >>= 4;
  }
}

// Longest text of an id: 16 digits, ':', and a signed 64-bit counter (at most 20 characters).
constexpr size_t kMaxElementIdText = 16 + 1 + 20;

size_t write_element_id(char* out, const ElementId& id) {
  write_actor_hex(out, id.actor);
  out[16] = ':';
  auto [end, ec] = std::to_chars(out + 17, out + kMaxElementIdText, id.counter);
  (void)ec;  // the buffer always fits an int64
  return static_cast<size_t>(end - out);
}

thread_local RandomFill t_random_source;

void os_random_fill(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      VELL_PANIC("fuente aleatoria del sistema");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string uuid_with_version(UuidBytes bytes, uint8_t version) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuid_to_text(bytes);
}

// Byte rank under which the lexicographic order of UTF-8 bytes is the order of UTF-16 code
// units. UTF-8 byte order is code point order; UTF-16 differs only in putting supplementary
// characters (lead bytes F0-F4, encoded as surrogates D800-DFFF) before U+E000..U+FFFF (lead
// bytes EE-EF). Rotating 0xEE..0xFF so that EE/EF come last fixes exactly that. Continuation
// bytes (80-BF) and ASCII are untouched. The map is a bijection on bytes, so any input,
// invalid UTF-8 included, still gets a consistent total order.
constexpr uint8_t utf16_rank(uint8_t b) {
  if (b < 0xEE) return b;
  return b >= 0xF0 ? static_cast<uint8_t>(b - 2) : static_cast<uint8_t>(b + 0x10);
}

}  // namespace

std::string actor_to_hex(ActorId actor) {
  std::string out(16, '0');
  write_actor_hex(out.data(), actor);
  return out;
}

std::optional<ActorId> actor_from_hex(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  ActorId value = 0;
  for (char c : text) {
    int v = lower_hex_value(c);
    if (v < 0) return std::nullopt;
    value = (value << 4) | static_cast<ActorId>(v);
  }
  return value;
}

std::expected<ActorId, std::string> json_actor(const JsonValue* value) {
  // A string is its own text: read it in place instead of copying it out.
  if (value != nullptr) {
    if (const std::string* s = value->as_string()) {
      if (auto actor = actor_from_hex(*s)) return *actor;
      return std::unexpected(std::string("actor"));
    }
  }
  auto text = json_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto actor = actor_from_hex(*text)) return *actor;
  return std::unexpected(std::string("actor"));
}

std::string element_id_to_text(const ElementId& id) {
  char buf[kMaxElementIdText];
  return std::string(buf, write_element_id(buf, id));
}

void element_id_append(std::string& out, const ElementId& id) {
  char buf[kMaxElementIdText];
  out.append(buf, write_element_id(buf, id));
}

std::optional<ElementId> parse_element_id(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto actor = actor_from_hex(text.substr(0, colon));
  if (!actor) return std::nullopt;
  std::string_view counter = text.substr(colon + 1);
  // Every well-formed negative counter, and "-0", is below 1 anyway.
  if (!counter.empty() && counter.front() == '-') return std::nullopt;
  if (!counter.empty() && counter.front() == '+') counter.remove_prefix(1);
  // from_chars would take a second sign; only digits may follow.
  if (counter.empty() || counter.front() < '0' || counter.front() > '9') return std::nullopt;
  int64_t value = 0;
  const char* end = counter.data() + counter.size();
  auto [ptr, ec] = std::from_chars(counter.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 1) return std::nullopt;
  return ElementId{*actor, value};
}

IdRange IdRange::make(ActorId actor, int64_t from, int64_t to) {
  if (from < 1 || to < from) {
    VELL_PANIC("intervalo no válido: " + std::to_string(from) + ".." + std::to_string(to));
  }
  return IdRange{actor, from, to};
}

std::vector<IdRange> ids_to_ranges(std::span<const ElementId> ids) {
  std::vector<IdRange> ranges;
  if (ids.empty()) return ranges;
  // Consecutive counters are joined in the order given first: text typed and then deleted
  // comes mostly as a few long runs, so only those few are sorted, never each id.
  for (const ElementId& id : ids) {
    if (!ranges.empty()) {
      IdRange& last = ranges.back();
      // last.to < counter here, so the difference cannot overflow.
      if (last.actor == id.actor && last.to < id.counter && id.counter - last.to == 1) {
        last.to = id.counter;
        continue;
      }
    }
    ranges.push_back(IdRange::make(id.actor, id.counter, id.counter));
  }
  if (ranges.size() == 1) return ranges;
  auto before = [](const IdRange& a, const IdRange& b) {
    return a.actor != b.actor ? a.actor < b.actor : a.from < b.from;
  };
  if (!std::is_sorted(ranges.begin(), ranges.end(), before)) {
    std::sort(ranges.begin(), ranges.end(), before);
  }
  // Overlapping (repeated ids) and touching runs of one actor become one.
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    IdRange& last = ranges[out];
    const IdRange& next = ranges[i];
    // from >= 1, so from - 1 cannot overflow.
    if (next.actor == last.actor && next.from - 1 <= last.to) {
      last.to = std::max(last.to, next.to);
    } else {
      ranges[++out] = next;
    }
  }
  ranges.resize(out + 1);
  return ranges;
}

std::strong_ordering compare_keys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0;
  // Find the first differing byte a word at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, pa + i, 8);
    std::memcpy(&wb, pb + i, 8);
    if (uint64_t diff = wa ^ wb) {
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<size_t>(std::countr_zero(diff)) / 8;
      } else {
        i += static_cast<size_t>(std::countl_zero(diff)) / 8;
      }
      return utf16_rank(pa[i]) <=> utf16_rank(pb[i]);
    }
  }
  for (; i < n; ++i) {
    if (pa[i] != pb[i]) return utf16_rank(pa[i]) <=> utf16_rank(pb[i]);
  }
  // A byte prefix of valid UTF-8 ends on a character boundary, so it is a UTF-16 prefix too.
  return a.size() <=> b.size();
}

uint64_t key_order_prefix(std::string_view key) {
  // Position keys are mostly ASCII, which ranks as itself: eight such bytes are the prefix.
  if (key.size() >= 8) {
    uint64_t w;
    std::memcpy(&w, key.data(), 8);
    if ((w & 0x8080808080808080ull) == 0) {
      if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
      return w;
    }
  }
  uint64_t out = 0;
  const size_t n = std::min<size_t>(key.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    out |= uint64_t{utf16_rank(static_cast<uint8_t>(key[i]))} << (56 - 8 * i);
  }
  return out;
}

// ---- UUIDs and short ids --------------------------------------------------------------------

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  UuidBytes bytes{};
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    int v = any_hex_value(c);
    if (v < 0 || digits == 32) return std::nullopt;
    if (digits % 2 == 0) {
      bytes[digits / 2] = static_cast<uint8_t>(v << 4);
    } else {
      bytes[digits / 2] |= static_cast<uint8_t>(v);
    }
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return bytes;
}

std::string uuid_to_text(const UuidBytes& bytes) {
  std::string out(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // keep the '-'
    out[pos++] = kHexDigits[bytes[i] >> 4];
    out[pos++] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string derive_uuid_v5(std::string_view namespace_text, std::string_view name) {
  static const UuidBytes kFallback = *parse_uuid(UUID_FALLBACK_NAMESPACE);
  const UuidBytes ns = parse_uuid(namespace_text).value_or(kFallback);

  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.data(), ns.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len < 16) {
    VELL_PANIC("SHA-1");
  }
  UuidBytes bytes;
  std::memcpy(bytes.data(), digest, bytes.size());
  return uuid_with_version(bytes, 5);
}

std::string new_uuid_v4() {
  UuidBytes bytes;
  random_fill(bytes);
  return uuid_with_version(bytes, 4);
}

std::string new_block_id() {
  uint8_t draws[16];
  random_fill(draws);
  std::string out;
  out.reserve(8);
  for (size_t i = 0; i < 4; ++i) {
    // Each byte is the low 8 bits of its own 32-bit draw, read little-endian.
    uint8_t byte = draws[4 * i];
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  }
  return out;
}

void hex_append_bytes(std::span<const uint8_t> bytes, std::string& out) {
  size_t pos = out.size();
  out.resize(pos + 2 * bytes.size());
  char* p = out.data() + pos;
  for (uint8_t b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0xF];
  }
}

void set_thread_random_source(RandomFill fill) { t_random_source = std::move(fill); }

bool thread_random_source_set() { return static_cast<bool>(t_random_source); }

void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (t_random_source) {
    t_random_source(out);
  } else {
    os_random_fill(out);
  }
}

}  // namespace vell

// A picture file another member or the user picked: any bytes either decode to an upright
// picture within the limits or fail with one of the page's words, and never read or write
// outside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/avatar/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picture = vell::avatar_decode_bytes(std::span<const uint8_t>(data, size));
  if (!picture) {
    if (picture.error() != vell::kAvatarNotImage && picture.error() != vell::kAvatarTooSmall) std::abort();
    return 0;
  }
  if (picture->width < vell::kAvatarMinSide || picture->height < vell::kAvatarMinSide ||
      picture->width > vell::kAvatarMaxSide || picture->height > vell::kAvatarMaxSide)
    std::abort();
  // Every byte was written by the decoder: reading them all lets the sanitizers see it.
  unsigned sum = 0;
  for (uint8_t b : picture->pixels()) sum += b;
  volatile unsigned sink = sum;
  (void)sink;
  const vell::CropSquare square = vell::avatar_crop_square(picture->width, picture->height, std::nullopt);
  if (square.side == 0 || square.left + square.side > picture->width || square.top + square.side > picture->height)
    std::abort();
  return 0;
}

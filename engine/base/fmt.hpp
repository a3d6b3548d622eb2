// fmt, the one formatting library. The build links no compiled fmt: every user includes it
// through this header, in its header-only form.
#pragma once

#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#include <fmt/format.h>

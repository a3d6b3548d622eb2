// The materialised page: page-level fields, title and block tree, as the page renders it.
#pragma once

namespace vell {

// Filled in by the page view builders.
struct PageView {};

}  // namespace vell

#pragma once

#include <string>

namespace vell {

// "Vell Note 1.0.12": the product line of logs, crash reports and console output.
std::string version_line();
// What -V/--version prints: the product line, and in a build that trusts the committed test
// update key " (test build: trusts the public test update key)", so it is never taken for a
// release.
std::string version_banner();
// The main window's title: "Vell Note", or "Vell Note (test build)" in such a build.
std::string main_window_title();

}  // namespace vell

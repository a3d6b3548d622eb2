// The processor time of processes and threads, read from /proc: the window benchmarks print it
// beside wall times, which grow with the machine's load much more than it does.
#pragma once

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vell::bench {

struct ProcStat {
  int pid = 0;
  int parent = 0;
  std::string name;
  double cpu_ms = 0;  // user + system
};

// One `stat` file (of a process or of a thread); none when it is gone or unreadable.
inline std::optional<ProcStat> read_proc_stat(const std::filesystem::path& stat, int pid) {
  std::string text;
  // A process that ends while its file is read fails the read itself, which the stream buffer
  // reports by throwing (its iterator bypasses the stream's own error state): it is just gone.
  try {
    std::ifstream in(stat);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) {
    return std::nullopt;
  }
  // After the name: state, ppid, …; utime and stime are the 12th and 13th of these.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; f.size() < 13 && rest >> field;) f.push_back(field);
  if (f.size() < 13) return std::nullopt;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return ProcStat{pid, std::atoi(f[1].c_str()), text.substr(open + 1, close - open - 1),
                  (std::stod(f[11]) + std::stod(f[12])) * tick_ms};
}

// The entries of a /proc folder (processes) or of a process's `task` folder (its threads).
inline std::vector<ProcStat> read_proc_stats(const std::filesystem::path& dir = "/proc") {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = read_proc_stat(entry.path() / "stat", std::atoi(name.c_str()))) {
      out.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace vell::bench

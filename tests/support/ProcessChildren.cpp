/*
 * Finds a process's children by scanning /proc and matching the parent id and command name in each
 * stat file; the press holder lookup is that scan with a fixed name.
 */
#include "support/ProcessChildren.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellum::test {

std::vector<pid_t> childrenNamed(pid_t pid, const std::string& comm) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has gone by now leaves the line empty, and the parenthesis check skips it.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos || close + 2 > line.size()) {
      continue;
    }
    std::string command = line.substr(open + 1, close - open - 1);
    // For "42 (a b) S 7 ...", the text from two past the last parenthesis is "S 7 ...".
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie is no longer the process it was.
    if (parent == pid && command == comm && state != "Z") found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

pid_t pressHolderOf(pid_t agent) {
  // Linux keeps 15 bytes of a command name, exactly this name's length.
  auto found = childrenNamed(agent, "Pellum_bg-watch");
  return found.size() == 1 ? found.front() : 0;
}

}  // namespace pellum::test

#pragma once

#include <string>

namespace pellum::lnx {

// Opens files as the user's desktop does. An X.app bundle runs the program its Info.plist names
// (which the caller has read), from its Contents/MacOS, as a process of its own: a new session,
// standard input from /dev/null, standard output and error shared with the caller, no other
// descriptor, and never a child the caller has to reap. Any other file opens in the user's
// application for its type, through GIO. A path never passes through a shell.
class Opener {
 public:
  // Runs program when it is given, for the bundle at path; opens path otherwise. Answers whether
  // the program or the application was started.
  bool openFile(const std::string& path, const std::string& program);

 private:
  bool runBundle(const std::string& bundlePath, const std::string& program);
  bool openWithDefaultApplication(const std::string& path);
};

}  // namespace pellum::lnx

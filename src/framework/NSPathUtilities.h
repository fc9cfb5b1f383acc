#pragma once

#include <string>

namespace pellum {

// A path with a leading "~" or "~user" replaced by that home folder; unchanged when there is no
// such user or no home folder is known.
std::string stringByExpandingTildeInPath(const std::string& path);

// A path in its standard form: the tilde expanded, empty and "." components dropped, ".."
// components of an absolute path resolved against the components before them (never above
// "/"), and no trailing "/". A relative path keeps its ".." components. Nothing is looked up
// on disk, so symbolic links stay as they are.
std::string stringByStandardizingPath(const std::string& path);

// The last component of path, as basename(1) has it: trailing slashes are not a component, so
// "a/b/" is "b"; "/" is "/", and "" is ".".
std::string baseName(const std::string& path);

// The folder that holds path's last component: "/a/b" is "/a", "/a" is "/", and a path without
// a slash is in ".". A trailing slash names a folder, so "a/b/" is "a/b".
std::string folderName(const std::string& path);

// path + "/" + component, with exactly one slash between them.
std::string stringByAppendingPathComponent(const std::string& path, const std::string& component);

}  // namespace pellum

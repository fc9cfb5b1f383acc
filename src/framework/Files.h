#pragma once

// The file chores that the settings store and the login items share, each done one way.
// Path pieces (base name, folder name, joining) are in NSPathUtilities.h.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace pellum::files {

// Replaces the file at path with bytes so that a crash at any instant leaves either the old file
// or the new one, whole: a temporary file in path's folder (see temporaryPrefix), given mode
// whatever the umask, all bytes written and synced, renamed over path, then the folder synced.
// On failure answers false with the system's text for the error (strerror) in *error, and
// leaves the old file as it was and no temporary file behind.
bool writeAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                     std::string* error);

// The name that every temporary file of a write to path starts with, in path's folder: a writer
// killed before its rename leaves such a file, which its owner may remove when no write is under
// way.
std::string temporaryPrefix(const std::string& path);

// Writes all of bytes at fd's offset, again after an interruption or a short write; answers 0,
// or the errno of the failure.
int writeAll(int fd, std::string_view bytes);

// Makes path and each missing folder above it with mode (less the umask), as mkdir -p does; a
// folder that is there already, or a symbolic link to one, is left as it is. On failure answers
// false with errno set and, when error is given, "FOLDER: reason" in *error, FOLDER the first
// that could not be made (a file in the way is "Not a directory").
bool makeFolders(const std::string& path, mode_t mode, std::string* error = nullptr);

// Where path leads once every symbolic link on it is followed: the real path of the part of it
// that exists, and the rest as it stands, without "." and ".." components. A relative path is
// taken from the working folder.
std::string resolvedPath(const std::string& path);

// Whether path is folder or lies inside it, both taken as written.
bool isInside(const std::string& path, const std::string& folder);

}  // namespace pellum::files

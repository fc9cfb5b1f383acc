#pragma once

// The user's settings, one dictionary per domain, kept as one XML property list per domain:
// <folder>/<domain>.plist. The folder is, first match wins:
//   - the one given to setStoreFolder() for the current process (the simulated desktop, tests);
//   - $PELLUM_DEFAULTS_DIR, when set and not empty;
//   - $XDG_CONFIG_HOME/pellum/defaults, when XDG_CONFIG_HOME is an absolute path;
//   - $HOME/.config/pellum/defaults (the home folder from the password database without HOME).
// Missing folders are created with mode 0700, files are written with mode 0600.
//
// When things reach the disk: every setObjectForKey() and setPersistentDomainForName() is
// written through at once, under an advisory lock on the folder that every writer takes: the
// file is re-read, the change applied to what it holds and the result written, so a key that
// another process wrote in the meantime is kept. setObjectForKey() changes one key;
// setPersistentDomainForName() replaces the whole domain, and there the last writer wins.
// A file is replaced atomically and durably (temporary file in the same folder, fsync, rename,
// fsync of the folder): a crash at any instant leaves the old or the new file.
//
// When other processes' writes are seen: objectForKey() answers from memory, which
// synchronize() refreshes; persistentDomainForName() reads the file anew on every call, as its
// callers take a copy to change and store back whole. A re-read that finds the same bytes as
// the last read or write keeps the values it has and does not parse them again.
//
// A save in progress is not a broken file: an editor that rewrites the file in place leaves it
// empty or half-written for a moment. Bytes that do not parse are read again after a pause of
// 50 ms, and again (up to five times) while they keep changing. Bytes that read the same twice
// are taken as they are; bytes still changing after that are someone's save under way: a
// re-read keeps the values read before, and a write neither sets the file aside nor replaces
// it, but stays in memory for the next synchronize(). Bytes found broken once are not paused
// for again.
//
// A file is outside input. One that cannot be read as a dictionary (not a property list, an
// empty file, another root, a folder or other non-regular file, a dangling symbolic link, a
// file over 4 MiB or one of more values than PropertyList.h allows) reads as an absent domain;
// a file refused for its size says so in one line when it is read (again when its reason
// changes); the first write keeps it beside the new file as
// <domain>.plist.unreadable (or .unreadable-2, ...), with one log line. Nothing outside the
// folder is ever created, renamed or removed: a symbolic link to a property list elsewhere is
// followed, and its target rewritten in place (keeping its mode; not atomically, as that would
// need a temporary file beside it), so that settings kept elsewhere through a link stay there;
// a link to anything else (a file that does not parse, a folder, nothing) is itself kept aside
// in the folder and replaced by a regular file. A write that fails is logged once (until one
// succeeds), its values stay in memory, and synchronize() tries it again. Nothing raises.
//
// The folder itself, when a symbolic link on its path leads it elsewhere, must lead into the
// user's home ($HOME, else the password database's): as root, a link from ~/.config/pellum to
// /etc would otherwise have settings written among the system's files. Such a folder is not
// used at all, said once in the log: its domains read as absent and writes stay in memory. A
// folder named as it is, with no link on the way (PELLUM_DEFAULTS_DIR=/srv/pellum), is used
// wherever it lies.
//
// Domain names must not be able to leave the folder: an empty name, one with a "/" or a NUL,
// one that starts with "." or is longer than 200 bytes reads as absent and writes nothing.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

class NSUserDefaults : public NSObject {
 public:
  // The current process's defaults. Its application domain is the main bundle's identifier.
  static std::shared_ptr<NSUserDefaults> standardUserDefaults();
  // Stores the current process's domains in folder from now on; an empty folder goes back to
  // the environment's choice. Values held in memory for the old folder are dropped.
  static void setStoreFolder(const std::string& folder);
  // The folder the current process's domains are kept in.
  static std::string storeFolder();
  // What the current process does between two reads of a file that did not parse (see above):
  // a short sleep, unless given something else; an empty function goes back to the sleep.
  static void setPauseBeforeRereading(std::function<void()> pause);

  // A store on folder of its own, apart from any process's standard defaults.
  explicit NSUserDefaults(std::string folder);
  ~NSUserDefaults() override;

  // The value under key in the application domain, or none. The reference is good until the
  // next call that writes or re-reads the store.
  const PlistValue& objectForKey(const std::string& key);
  // Sets key in the application domain; a none value removes the key.
  void setObjectForKey(const PlistValue& value, const std::string& key);
  // The whole domain, read from its file; none when it does not exist or cannot be read.
  std::optional<PlistValue::Dictionary> persistentDomainForName(const std::string& name);
  // Replaces the whole domain. None values inside it are left out.
  void setPersistentDomainForName(const PlistValue::Dictionary& domain, const std::string& name);
  // Writes what a failed write left pending and re-reads every domain held in memory. Answers
  // whether nothing is left unwritten.
  bool synchronize();

  std::string description() const override;

 private:
  struct Domain {
    bool loaded = false;
    // What the domain holds as this process sees it: the file plus the pending changes.
    std::optional<PlistValue::Dictionary> values;
    // Changes not yet on disk: a whole replacement, and single keys (none removes) after it.
    std::optional<PlistValue::Dictionary> pendingWhole;
    PlistValue::Dictionary pendingKeys;
    bool failureLogged = false;
    // The hash of the file's bytes when values were read from them, or written as them.
    std::optional<size_t> fileHash;
    // The hash of bytes that did not parse and stayed the same after a pause.
    std::optional<size_t> brokenHash;
    // Why the file was last refused as too big, once said in the log.
    std::string refusalLogged;
    bool hasPending() const { return pendingWhole.has_value() || !pendingKeys.empty(); }
  };

  bool acceptsName(const std::string& name);
  std::string pathForDomain(const std::string& name) const;
  Domain& load(const std::string& name);
  bool flush(const std::string& name, Domain& domain);
  void useFolder(std::string folder);
  // Whether the folder may be read and written: one reached through a symbolic link must lead
  // into the user's home. Says once in the log why not.
  bool folderUsable();

  std::string folder_;
  std::map<std::string, Domain> domains_;
  std::set<std::string> refusedNames_;
  bool folderRefusalLogged_ = false;
};

}  // namespace pellum

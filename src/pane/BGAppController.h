#pragma once

#include <string>

#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

// The pane's generic controller of a background application: asks whether it runs and keeps
// the answer, tells it to quit or to re-read its settings, reads and writes the settings domain
// and notices a new version of the pane. It knows no names of its own: a subclass supplies
// them through the hooks.
//
// The state follows the application's messages only: any is-running message means running; a
// will-terminate message, or no answer within kStatusTimeout of a status request, means not
// running. A late answer turns the state back to running.
class BGAppController : public NSObject {
 public:
  static constexpr double kStatusTimeout = 2.0;

  ~BGAppController() override;

  bool hasLoaded() const { return hasLoaded_; }
  void setHasLoaded(bool flag);
  bool isRunning() const { return isRunning_; }
  void setIsRunning(bool flag);

  // Hooks.
  virtual std::string askForStatusNotificationName() const;
  virtual std::string statusReturned() const;
  virtual std::string mustQuitNotificationName() const;
  virtual std::string willQuitNotificationName() const;
  virtual std::string mustUpdatePrefsNotificationName() const;
  virtual std::string prefsDomain() const;
  virtual std::string currentVersionString() const;
  virtual std::string bundleNameWithVersionString() const;

  // Called when the pane is shown: the version check, the observers, the status request and
  // the time-out, a delayed noItsNot that only an is-running message cancels.
  void startListening();
  // Called when the pane is hidden. A pending time-out still fires.
  void stopListening();
  void setupNotifications();
  void turnOffNotifications();

  void askForStatus();
  void sendMustQuit();
  void sendMustUpdatePrefs();

  // The application runs: records it, cancels every pending time-out; answers hasLoaded.
  virtual bool yesItsRunning(NSObject* sender);
  // The application does not run: records it; answers hasLoaded.
  virtual bool noItsNot(NSObject* sender);

  // The settings domain named by prefsDomain.
  bool prefHasKey(const std::string& key);
  PlistValue prefForKey(const std::string& key);
  // Stores one key by replacing the whole domain, then posts the must-update request.
  void setPrefOfKeyToObject(const std::string& key, const PlistValue& value);

  // Records the current version in the domain and asks the application to quit when it differs
  // from the one recorded, or none is.
  void checkForVersionChange();

  static void registerClass();

 private:
  bool hasLoaded_ = false;
  bool isRunning_ = false;
};

}  // namespace pellum

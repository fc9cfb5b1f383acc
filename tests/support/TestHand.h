#pragma once

// Input for desktop tests on Xvfb, from two kinds of source:
//
// - TestHand is the user: its presses, motion and keys come from Xvfb's own slave devices
//   ("Xvfb mouse", "Xvfb keyboard") through XTestFakeDevice*, so clients see them as a
//   person's and the devices' own state shows them, exactly as with a real mouse.
// - XTestPresser is another client's synthetic input through plain XTest (the XTEST slaves),
//   as a tool like xdotool, or the agent itself, posts it.
//
// Each opens its own connection, and releases whatever it still holds when it goes: the server
// would otherwise keep a button pressed after its client left. Every call is flushed and
// answered by the server before it returns. Keys are named as keysyms ("a", "Shift_L", "F1").
// Xvfb's mouse has three buttons; the hand cannot press the wheel or button 8 of it (a button
// map can make one of its three buttons reach clients as any number).

#include <set>
#include <string>

struct _XDisplay;
typedef struct _XDisplay Display;

namespace pellum::test {

class InputSource {
 public:
  virtual ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  void press(int button);
  void release(int button);
  // Moves the pointer to (x, y) on the root window.
  void moveTo(int x, int y);
  void keyDown(const std::string& keysym);
  void keyUp(const std::string& keysym);
  // Lets go of every button and key still held.
  void releaseAll();
  Display* display() const { return display_; }
  // The core pointer's buttons and modifiers, as clients see them (XQueryPointer's mask).
  unsigned corePointerMask() const;

 protected:
  explicit InputSource(const std::string& displayName);
  virtual void sendButton(int button, bool down) = 0;
  virtual void sendMotion(int x, int y) = 0;
  virtual void sendKey(int keycode, bool down) = 0;
  int keycodeOf(const std::string& keysym) const;

  Display* display_ = nullptr;

 private:
  std::set<int> buttons_, keys_;
};

class TestHand : public InputSource {
 public:
  // Throws std::runtime_error when the display or its Xvfb devices cannot be found.
  explicit TestHand(const std::string& displayName);
  // The same hand on other physical devices, named as XIQueryDevice names them (the inputtest
  // devices of an XorgDummyServer).
  TestHand(const std::string& displayName, const std::string& mouseName,
           const std::string& keyboardName);
  ~TestHand() override;

  int mouseDeviceId() const { return mouseId_; }
  int keyboardDeviceId() const { return keyboardId_; }

 private:
  void sendButton(int button, bool down) override;
  void sendMotion(int x, int y) override;
  void sendKey(int keycode, bool down) override;

  int mouseId_ = 0, keyboardId_ = 0;
  void* mouse_ = nullptr;     // XDevice*
  void* keyboard_ = nullptr;  // XDevice*
};

class XTestPresser : public InputSource {
 public:
  explicit XTestPresser(const std::string& displayName);
  ~XTestPresser() override;

 private:
  void sendButton(int button, bool down) override;
  void sendMotion(int x, int y) override;
  void sendKey(int keycode, bool down) override;
};

}  // namespace pellum::test

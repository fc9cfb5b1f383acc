// The click sound through libcanberra, with ALSA configurations of the test's own: no device,
// and a null device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/CanberraSound.h"

// Last: Xlib comes with it, and its macros clash with the headers above.
#include "desktop/DesktopFixture.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;

// A recording log.
struct Lines : LogService {
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// A short click: 16-bit mono PCM at 8 kHz.
void writeClick(const fs::path& path) {
  const uint32_t samples = 400, rate = 8000, bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>(i % 20 < 10 ? 8000 : -8000));
}

TEST(CanberraSoundTest, WithoutASoundDeviceItAnswersFalseAtOnceAndSaysSoOnce) {
  TempFolder temp;
  writeClick(temp.path / "click.wav");
  // ALSA with a configuration that names no device, whatever this machine has.
  std::ofstream(temp.path / "asound.conf") << "\n";
  ScopedEnvironment env(
      {{"CANBERRA_DRIVER", "alsa"}, {"ALSA_CONFIG_PATH", (temp.path / "asound.conf").string()}});
  Lines log;
  // What reaches standard error meanwhile: ALSA's own complaints included.
  std::fflush(stderr);
  int saved = dup(2);
  fs::path caught = temp.path / "stderr";
  int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  {
    // No device listed, no sound server.
    fs::create_directory(temp.path / "snd");
    fs::create_directory(temp.path / "runtime");
    ScopedEnvironment noServer({{"XDG_RUNTIME_DIR", (temp.path / "runtime").string()}});
    const char* server = getenv("PULSE_SERVER");
    std::string pulse = server != nullptr ? server : "";
    unsetenv("PULSE_SERVER");
    lnx::CanberraSound sound(&log, "org.pellum.Test", (temp.path / "snd").string());
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      EXPECT_FALSE(sound.play((temp.path / "click.wav").string()));
      double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("[ figure   ] a play without a device took %.2f ms\n", took * 1000);
      EXPECT_LT(took, 2.0) << "it must not wait for a sound server";
    }
    if (!pulse.empty()) setenv("PULSE_SERVER", pulse.c_str(), 1);
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "cannot play sounds: there is no sound device");
  std::ifstream in(caught);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "") << "nothing but the one log line";
}

TEST(CanberraSoundTest, PlaysAFileByPathWithoutWaitingForItsEnd) {
  TempFolder temp;
  writeClick(temp.path / "click.wav");
  // ALSA's null device takes the samples and drops them: a sound device that every machine has.
  std::ofstream(temp.path / "asound.conf") << "pcm.!default { type null }\n";
  ScopedEnvironment env(
      {{"CANBERRA_DRIVER", "alsa"}, {"ALSA_CONFIG_PATH", (temp.path / "asound.conf").string()}});
  Lines log;
  lnx::CanberraSound sound(&log, "org.pellum.Test");
  EXPECT_TRUE(sound.play((temp.path / "click.wav").string()));
  EXPECT_FALSE(sound.play((temp.path / "missing.wav").string()));
  EXPECT_FALSE(sound.play(""));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "cannot play sounds: cannot read " + (temp.path / "missing.wav").string());
}

}  // namespace
}  // namespace pellum::test

// Writes the agent's click sounds, pellumclick0.wav and up, into a folder: short, quiet clicks
// made from decaying tones and a little noise, so that no recording has to be shipped.
//
// usage: make-clicks FOLDER

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;

struct Voice {
  double frequency;  // Hz of the tone
  double decay;      // seconds for the envelope to fall to 1/e
  double noise;      // share of noise in the attack
  double start;      // seconds after the start of the file
};

std::vector<int16_t> render(const std::vector<Voice>& voices, double seconds, unsigned seed) {
  std::vector<double> mix(static_cast<size_t>(seconds * kRate), 0.0);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  for (const Voice& v : voices) {
    for (size_t i = static_cast<size_t>(v.start * kRate); i < mix.size(); ++i) {
      double t = static_cast<double>(i) / kRate - v.start;
      double envelope = std::exp(-t / v.decay);
      double attack = std::exp(-t / 0.0015);
      mix[i] += envelope * std::sin(2 * M_PI * v.frequency * t) + v.noise * attack * noise(random);
    }
  }
  double peak = 1e-9;
  for (double s : mix) peak = std::max(peak, std::abs(s));
  std::vector<int16_t> samples;
  for (double s : mix) samples.push_back(static_cast<int16_t>(s / peak * 0.5 * 32767));
  return samples;
}

void put32(std::FILE* f, uint32_t v) {
  for (int i = 0; i < 4; ++i) std::fputc((v >> (8 * i)) & 0xff, f);
}
void put16(std::FILE* f, uint16_t v) {
  std::fputc(v & 0xff, f);
  std::fputc(v >> 8, f);
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::fputs("RIFF", f);
  put32(f, 36 + bytes);
  std::fputs("WAVEfmt ", f);
  put32(f, 16);
  put16(f, 1);  // PCM
  put16(f, 1);  // mono
  put32(f, kRate);
  put32(f, kRate * 2);
  put16(f, 2);
  put16(f, 16);
  std::fputs("data", f);
  put32(f, bytes);
  for (int16_t s : samples) put16(f, static_cast<uint16_t>(s));
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-clicks FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  // One sound per choice that the preferences offer.
  const std::vector<std::vector<Voice>> sounds = {
      {{2200, 0.004, 0.3, 0.0}},                             // a light tick
      {{750, 0.012, 0.6, 0.0}, {1500, 0.006, 0.0, 0.0}},     // a woody click
      {{1200, 0.006, 0.4, 0.0}, {1200, 0.006, 0.4, 0.045}},  // a double tick
  };
  for (size_t i = 0; i < sounds.size(); ++i) {
    std::string path = folder + "/pellumclick" + std::to_string(i) + ".wav";
    if (!writeWav(path, render(sounds[i], 0.09, static_cast<unsigned>(i + 1)))) {
      std::fprintf(stderr, "make-clicks: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

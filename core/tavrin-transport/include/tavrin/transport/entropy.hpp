#pragma once
// The randomness port. Every key, nonce and id the device makes is drawn
// through it, so that tests can script the bytes.

#include <cstdint>
#include <span>
#include <string>

namespace tavrin::transport {

class Entropy {
 public:
  virtual ~Entropy() = default;
  // Overwrites the whole buffer with fresh random bytes. Has no failure: an
  // implementation that cannot produce randomness stops the process.
  virtual void fill(std::span<std::uint8_t> buffer) = 0;
};

// Reads the kernel's random device, opened read-only for each call.
class RealEntropy final : public Entropy {
 public:
  RealEntropy() = default;
  // Another device or file in place of "/dev/urandom" (tests only).
  explicit RealEntropy(std::string device) : device_(std::move(device)) {}

  // Stops the process with "tavrind: /dev/urandom unavailable — cannot
  // generate entropy" when the device cannot be opened or read to the end.
  void fill(std::span<std::uint8_t> buffer) override;

 private:
  std::string device_ = "/dev/urandom";
};

}  // namespace tavrin::transport

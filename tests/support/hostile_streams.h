// SPDX-License-Identifier: MIT OR Apache-2.0
// Bytes that hold no audio but keep a frame synchroniser busy, made to measure: free-format
// headers every 4 or 5 bytes, valid headers of every kind every 4 bytes, one free-format header
// repeated, a stream whose free-format length no unpadded candidate can measure, free-format
// headers of kinds that never stand three in a row evenly spaced (no length measurable
// anywhere), fixed-rate headers of one stream at random places, and all 0xFF. Seeded, the same
// on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

struct HostileShape {
  const char* name;
  std::vector<uint8_t> (*make)(std::mt19937* rng, size_t bytes);
};

const std::vector<HostileShape>& hostileShapes();

}  // namespace testsupport

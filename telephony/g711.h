// SPDX-License-Identifier: MIT OR Apache-2.0
// G.711 (ITU-T, 11/88): the u-law and A-law companding of telephony, between 16-bit linear
// samples and 8-bit code words as they are sent (u-law with every bit inverted, A-law with its
// even bits inverted).
//
// G.711 itself maps 14-bit (u-law) or 13-bit (A-law) uniform codes to its 8-bit characters by
// segments of 16 equal steps (Tables 1 and 2 of the recommendation). A 16-bit sample is first
// rounded to that width (to the nearest, halves upwards), and values past the last segment take
// its last code. u-law is mid-tread (0 is an output level; +0 and -0 are both codes), so a
// negative value mirrors its magnitude; A-law is mid-riser (0 is a decision value), so the
// integer code -1-m mirrors m. Decoding gives each interval's output value scaled back to 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telephony {

uint8_t ulawFromLinear(int16_t sample);
uint8_t alawFromLinear(int16_t sample);
int16_t linearFromUlaw(uint8_t code);
int16_t linearFromAlaw(uint8_t code);

// `count` samples to code words, and back.
void encodeUlaw(const int16_t* samples, size_t count, uint8_t* codes);
void encodeAlaw(const int16_t* samples, size_t count, uint8_t* codes);
void decodeUlaw(const uint8_t* codes, size_t count, int16_t* samples);
void decodeAlaw(const uint8_t* codes, size_t count, int16_t* samples);

}  // namespace telephony

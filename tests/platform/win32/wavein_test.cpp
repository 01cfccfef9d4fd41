// SPDX-License-Identifier: MIT OR Apache-2.0
// Wave input over winmm on a machine without a capture device (the tests' Wine has its sound
// drivers switched off): the system's refusals come back as the interface's results, and the
// interface's own checks hold before the system is asked.
#include <gtest/gtest.h>
#include <windows.h>
#include <mmsystem.h>

#include <cstring>

#include "platform/wavein.h"

namespace {

const platform::WaveFormat kFormat = {platform::kWaveFormatPcm, 1, 8000, 16000, 2, 16, 0};

int callbacks = 0;
void countCallback(platform::WaveInHandle, uint32_t, uintptr_t, uintptr_t, uintptr_t) { ++callbacks; }

TEST(WinMmWaveInTest, NoCaptureDevice) {
  ASSERT_EQ(waveInGetNumDevs(), 0u) << "these tests expect a system without capture devices";
  callbacks = 0;
  for (int32_t id : {platform::kWaveInAnyDevice, 0, 3}) {
    SCOPED_TRACE(id);
    platform::WaveInHandle h = reinterpret_cast<platform::WaveInHandle>(1);
    EXPECT_EQ(platform::waveInOpen(&h, id, &kFormat, countCallback, 0, platform::kWaveInCallbackFunction),
              platform::kWaveInBadDeviceId);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(std::strlen(platform::waveInLastOpenError()), 0u) << "the system's reason is kept";
  }
  EXPECT_EQ(callbacks, 0);
}

TEST(WinMmWaveInTest, CallsRefusedBeforeTheSystemIsAsked) {
  platform::WaveInHandle h = nullptr;
  EXPECT_EQ(platform::waveInOpen(&h, platform::kWaveInAnyDevice, &kFormat, countCallback, 0, 0), platform::kWaveInInvalidFlag);
  EXPECT_EQ(platform::waveInOpen(&h, platform::kWaveInAnyDevice, &kFormat, countCallback, 0, 0x50000),
            platform::kWaveInInvalidFlag);  // an event, not a function
  EXPECT_EQ(platform::waveInOpen(&h, platform::kWaveInAnyDevice, nullptr, countCallback, 0, platform::kWaveInCallbackFunction),
            platform::kWaveInInvalidParameter);
  EXPECT_EQ(platform::waveInOpen(&h, platform::kWaveInAnyDevice, &kFormat, nullptr, 0, platform::kWaveInCallbackFunction),
            platform::kWaveInInvalidParameter);
  EXPECT_EQ(platform::waveInOpen(nullptr, platform::kWaveInAnyDevice, &kFormat, countCallback, 0,
                       platform::kWaveInCallbackFunction),
            platform::kWaveInInvalidParameter);
  EXPECT_EQ(platform::waveInOpen(&h, -2, &kFormat, countCallback, 0, platform::kWaveInCallbackFunction),
            platform::kWaveInBadDeviceId);

  platform::WaveBuffer b = {};
  EXPECT_EQ(platform::waveInPrepareHeader(nullptr, &b, sizeof b), platform::kWaveInInvalidHandle);
  EXPECT_EQ(platform::waveInUnprepareHeader(nullptr, &b, sizeof b), platform::kWaveInInvalidHandle);
  EXPECT_EQ(platform::waveInAddBuffer(nullptr, &b, sizeof b), platform::kWaveInInvalidHandle);
  EXPECT_EQ(platform::waveInStart(nullptr), platform::kWaveInInvalidHandle);
  EXPECT_EQ(platform::waveInStop(nullptr), platform::kWaveInInvalidHandle);
  EXPECT_EQ(platform::waveInReset(nullptr), platform::kWaveInInvalidHandle);
  EXPECT_EQ(platform::waveInClose(nullptr), platform::kWaveInInvalidHandle);
}

// The buffer header is the system's own record, of the size the system states.
TEST(WinMmWaveInTest, BufferHeaderIsTheSystems) {
  EXPECT_EQ(sizeof(platform::WaveBuffer), sizeof(WAVEHDR));
  EXPECT_EQ(sizeof(platform::WaveBuffer), sizeof(void*) == 4 ? 32u : 48u);
  platform::WaveBuffer b = {};
  b.bufferLength = 0x11223344;
  b.flags = platform::kWaveBufferPrepared;
  const WAVEHDR* h = reinterpret_cast<const WAVEHDR*>(&b);
  EXPECT_EQ(h->dwBufferLength, 0x11223344u);
  EXPECT_EQ(h->dwFlags, static_cast<DWORD>(WHDR_PREPARED));
}

}  // namespace

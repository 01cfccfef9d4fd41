// SPDX-License-Identifier: MIT OR Apache-2.0
// The conformance harness at its default size: every family, a few hundred frames each, judged
// against the outside decoders that agree with each other (build/tests/conformance runs it at
// any size and seed).
#include <gtest/gtest.h>

#include <iostream>

#include "tests/support/conformance.h"

namespace {

constexpr int64_t kFramesPerFamily = 300;
constexpr uint32_t kSeed = 1;

class Family : public ::testing::TestWithParam<std::string> {};

TEST_P(Family, DecodesLikeTheAgreeingDecoders) {
  const testsupport::ConformanceFamily& family = *testsupport::findConformanceFamily(GetParam());
  const testsupport::FamilyReport r =
      testsupport::runConformanceFamily(family, kFramesPerFamily, kSeed);
  std::cout << testsupport::formatFamilyTable({r});
  for (const std::string& note : r.notes) std::cout << note << "\n";
  EXPECT_GE(r.frames, kFramesPerFamily);
  EXPECT_EQ(r.failed, 0) << "streams decoded unlike the agreeing pair; see the notes above";
  // The corners on which the outside decoders split are probed in a minority of the streams:
  // most streams of every family must be judged.
  EXPECT_GE(2 * (r.streams - r.unsettled), r.streams) << r.unsettled << " of " << r.streams;
  EXPECT_GE(r.worst, testsupport::kAgreementDb);
}

std::string familyName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::vector<std::string> allFamilies() {
  std::vector<std::string> out;
  for (const auto& f : testsupport::conformanceFamilies()) out.push_back(f.name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Layer3, Family, ::testing::ValuesIn(allFamilies()), familyName);

}  // namespace

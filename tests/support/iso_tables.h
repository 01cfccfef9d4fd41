// The standards' tables as data (scripts/iso-tables), read by the tests that build independent
// reference implementations from them.
#pragma once

#include <vector>

namespace testsupport {

// 65536 x D[i], i = 0..511: the synthesis window of ISO/IEC 11172-3 Table 3-B.3.
std::vector<double> synthesisWindow();

}  // namespace testsupport

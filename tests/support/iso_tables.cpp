#include "tests/support/iso_tables.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/test_paths.h"

namespace testsupport {

namespace {

// The numbers of a data file, comments (from '#') and blank lines skipped.
std::vector<double> dataNumbers(const std::string& name) {
  std::ifstream in(sourcePath("scripts/iso-tables/" + name));
  if (!in) throw std::runtime_error("cannot read " + name);
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    double v;
    while (fields >> v) values.push_back(v);
  }
  return values;
}

}  // namespace

std::vector<double> synthesisWindow() {
  std::vector<double> d = dataNumbers("synthesis_window.txt");
  if (d.size() != 512) throw std::runtime_error("synthesis window: expected 512 values");
  return d;
}

}  // namespace testsupport

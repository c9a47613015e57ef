// Linux: no start at log-on; the command points to the system service.
#include "tools/KelvimoranCtl.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(AutostartTest, PointsToTheSystemService) {
  for (const char* argument : {"on", "off", "status"}) {
    std::ostringstream out, err;
    EXPECT_EQ(RunKelvimoranCtl({"autostart", argument}, "/tmp/", out, err), 1) << argument;
    EXPECT_NE(err.str().find("systemctl enable|disable kelvimoran"), std::string::npos);
  }
}

} // namespace

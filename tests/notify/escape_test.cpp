// escapeXML: the body of a notification for servers that read markup, and the Windows toast's texts.
#include <gtest/gtest.h>

#include "notify/notify.h"

namespace qm::notify {
namespace {

TEST(EscapeXML, EntitiesAndLineFeeds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>c", "a&lt;b&gt;c"},
      {"Tom & \"Jerry\"", "Tom &amp; &quot;Jerry&quot;"},
      {"&amp;", "&amp;amp;"},  // an entity already there is escaped again
      {"one\ntwo", "one two"},
      {"it's\r$`()", "it's\r$`()"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeXML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::notify

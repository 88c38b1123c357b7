/*
 * Checks how dispatch::Build picks a register's line builder from a protocol name and a task kind,
 * and what error text it gives when there is none. The expected receipts come from the shared
 * sample order, so this test covers the choice while the tests of each protocol cover the lines in
 * detail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fiscal/dispatch/dispatch.h"
#include "fiscal/sample.h"

using namespace qm::fiscal;
using Lines = std::vector<std::string>;

// The protocol is judged before the kind: "x\ty" with an empty kind reports the protocol. Names
// must match exactly, so "ELZAB" and "elzab " are unknown. Rejected names appear quoted and
// escaped in the error; the raw strings therefore hold a backslash and an n, not a line break.
TEST(DispatchBuild, Table) {
  const Order mug = sample::MugOrder();
  const struct {
    std::string protocol, kind;
    Order order;
    Lines want;                      // when it builds
    // Decides which branch of the loop runs; want is not looked at when this is set.
    std::optional<std::string> err;  // the whole error text when it does not
  } cases[] = {
      {"", "fiscal_receipt", mug, {}, "fiscal: protocol is not configured"},
      {"", "open_drawer", mug, {}, "fiscal: protocol is not configured"},
      {"", "", Order{}, {}, "fiscal: protocol is not configured"},
      {"elzab", "open_drawer", mug, {"LDO"}, std::nullopt},
      {"elzab", "cancel_receipt", mug, {"LCL\035RB"}, std::nullopt},
      {"elzab", "fiscal_receipt", mug, sample::MugElzabLines, std::nullopt},
      {"elzab", "fiscal_receipt", Order{},
       {"@@IGNORABLE@@LCL\035RB", "LOR", "LAL\035QAASPOSOB ZAPLATY:\036BAAllegro", "LCL\035RA0,00"}, std::nullopt},
      {"elzab", "print_label", mug, {}, R"(fiscal: elzab does not implement kind "print_label")"},
      {"elzab", "Open_Drawer", mug, {}, R"(fiscal: elzab does not implement kind "Open_Drawer")"},
      {"elzab", "", mug, {}, R"(fiscal: elzab does not implement kind "")"},
      {"postnet", "fiscal_receipt", mug, sample::MugPostnetLines, std::nullopt},
      {"postnet", "fiscal_receipt", Order{}, {"prncancel\t", "trinit\tbm1\t", "trend\tto0\t"}, std::nullopt},
      {"postnet", "open_drawer", mug, {}, R"(fiscal: postnet does not implement kind "open_drawer")"},
      {"postnet", "cancel_receipt", mug, {}, R"(fiscal: postnet does not implement kind "cancel_receipt")"},
      {"postnet", "bad\"kind\n", mug, {}, R"(fiscal: postnet does not implement kind "bad\"kind\n")"},
      {"ELZAB", "open_drawer", mug, {}, R"(fiscal: unknown protocol "ELZAB")"},
      {"posnet", "fiscal_receipt", mug, {}, R"(fiscal: unknown protocol "posnet")"},
      {"elzab ", "open_drawer", mug, {}, R"(fiscal: unknown protocol "elzab ")"},
      {"x\ty", "", mug, {}, R"(fiscal: unknown protocol "x\ty")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " / " + c.kind);
    auto got = dispatch::Build(c.protocol, c.kind, c.order);
    if (c.err) {
      // Ends the test on an unexpected success, since the next lines read the error.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), *c.err);
      EXPECT_EQ(got.error().FindApp(), nullptr) << "build errors carry no application code";
    } else {
      // The error text is evaluated only when the check fails, so a good result is not asked for
      // an error.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

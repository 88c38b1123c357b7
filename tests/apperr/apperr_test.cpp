/*
 * Checks that an error's code, message and parameters survive being wrapped in outer errors, and
 * that an error without a code is reported as "internal".
 */
#include <gtest/gtest.h>

#include "apperr/apperr.h"

using qm::base::Error;
namespace apperr = qm::apperr;

TEST(AppErr, PayloadAlongTheChain) {
  EXPECT_FALSE(apperr::ToPayload(std::optional<Error>{}));

  Error missing = apperr::Error(apperr::PrinterMissing, "printer \"X\" is not installed on this system (available: A)")
                      .With("printer", "X")
                      .With("available", "A");
  Error wrapped = Error::Wrap("print job", missing);
  auto p = apperr::ToPayload(wrapped);
  EXPECT_EQ(p.Code, "printer_missing");
  // The message is the coded error's own text; the outer "print job" is left out.
  EXPECT_EQ(p.Message, missing.Text());
  // Parameters come out in key order: "available" precedes "printer" though it was added second.
  EXPECT_EQ(qm::base::Dump(p.ToJson()),
            R"J({"code":"printer_missing","params":{"available":"A","printer":"X"},"message":"printer \"X\" is not installed on this system (available: A)"})J");

  auto plain = apperr::ToPayload(Error::Wrap("outer", Error("inner")));
  // With no coded error in the chain, the full text is kept and "params" is absent.
  EXPECT_EQ(qm::base::Dump(plain.ToJson()), R"({"code":"internal","message":"outer: inner"})");
}

TEST(AppErr, WithReplacesAndCauseStaysReachable) {
  Error cause("connection refused");
  // The second With on "target" overwrites "a", leaving "h:1".
  Error e = apperr::Error(apperr::RegisterConnectFailed, "cannot reach the cash register at h:1: connection refused", cause)
                .With("target", "a")
                .With("target", "h:1");
  EXPECT_EQ(e.Text(), "cannot reach the cash register at h:1: connection refused");
  EXPECT_EQ(e.App()->Params.at("target"), "h:1");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(apperr::CodeOf(Error::Wrap("x", e)), "register_connect_failed");
}

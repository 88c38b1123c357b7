#include <gtest/gtest.h>

#include <string>

#include "fiscal/elzab/elzab.h"
#include "fiscal/number.h"
#include "fiscal/postnet/postnet.h"

using namespace qm::fiscal;

namespace {

enum class Form { ElzabAmount, ElzabQuantity, LineTotal, Grosze, PostnetQuantity };

std::string Apply(Form f, const std::string& text, double q) {
  switch (f) {
    case Form::ElzabAmount: return elzab::formatPrice(text);
    case Form::ElzabQuantity: return elzab::formatQuantity(q);
    case Form::LineTotal: return elzab::multiply(text, q);
    case Form::Grosze: return postnet::grosze(text);
    case Form::PostnetQuantity: return postnet::formatQuantity(q);
  }
  return {};
}

}  // namespace

TEST(NumberForms, Table) {
  const struct {
    Form form;
    std::string text;  // amount text, for the forms that take one
    double q;          // quantity, for the forms that take one
    std::string want;
  } cases[] = {
      // ELZAB amounts: two decimals from the exact double, ties to even, "," as separator.
      {Form::ElzabAmount, "19.99", 0, "19,99"},
      {Form::ElzabAmount, "5", 0, "5,00"},
      {Form::ElzabAmount, "-3.5", 0, "-3,50"},
      {Form::ElzabAmount, "", 0, "0,00"},
      {Form::ElzabAmount, "19,99", 0, "0,00"},
      {Form::ElzabAmount, "abc", 0, "0,00"},
      {Form::ElzabAmount, " \t12.00\n", 0, "12,00"},
      {Form::ElzabAmount, "\u00a012.5\u3000", 0, "12,50"},
      {Form::ElzabAmount, "0.125", 0, "0,12"},  // exact tie: to even
      {Form::ElzabAmount, "0.375", 0, "0,38"},  // exact tie: to even
      {Form::ElzabAmount, "2.675", 0, "2,67"},  // the double lies below the half
      {Form::ElzabAmount, "1.005", 0, "1,00"},
      {Form::ElzabAmount, "+7.1", 0, "7,10"},
      {Form::ElzabAmount, "1e2", 0, "100,00"},
      {Form::ElzabAmount, ".5", 0, "0,50"},
      {Form::ElzabAmount, "-0.001", 0, "0,00"},  // no sign on a zero
      {Form::ElzabAmount, "12.5zl", 0, "0,00"},
      {Form::ElzabAmount, "1 000", 0, "0,00"},
      {Form::ElzabAmount, "1e", 0, "0,00"},
      {Form::ElzabAmount, "+-1", 0, "0,00"},
      {Form::ElzabAmount, "inf", 0, "0,00"},
      {Form::ElzabAmount, "NaN", 0, "0,00"},
      {Form::ElzabAmount, "1e400", 0, "0,00"},
      {Form::ElzabAmount, "0x10", 0, "0,00"},
      {Form::ElzabAmount, "1e20", 0, "100000000000000000000,00"},
      // ELZAB quantities: whole numbers plain, others the shortest form that reads back.
      {Form::ElzabQuantity, "", 2, "2"},
      {Form::ElzabQuantity, "", 0.5, "0,5"},
      {Form::ElzabQuantity, "", 1.25, "1,25"},
      {Form::ElzabQuantity, "", 0.1 + 0.2, "0,30000000000000004"},
      {Form::ElzabQuantity, "", 1e-7, "0,0000001"},
      {Form::ElzabQuantity, "", 1e21, "1000000000000000000000"},  // no exponent, no 64-bit overflow
      {Form::ElzabQuantity, "", 0, "0"},
      {Form::ElzabQuantity, "", -0.0, "0"},
      {Form::ElzabQuantity, "", -1, "-1"},
      // Line totals: price times quantity in double precision, two decimals, ties to even.
      {Form::LineTotal, "19.99", 2, "39.98"},
      {Form::LineTotal, "0.10", 3, "0.30"},
      {Form::LineTotal, "19.99", 0.5, "9.99"},  // the product lies just below 9.995
      {Form::LineTotal, "0.25", 0.5, "0.12"},   // exact tie: to even
      {Form::LineTotal, "0.75", 0.5, "0.38"},   // exact tie: to even
      {Form::LineTotal, "19,99", 2, "0.00"},
      {Form::LineTotal, "", 2, "0.00"},
      {Form::LineTotal, "10", -1, "-10.00"},
      {Form::LineTotal, "1e20", 3, "300000000000000000000.00"},
      {Form::LineTotal, "1e307", 1000, "inf"},  // beyond a double: the register refuses it
      // Posnet grosze: times 100, halves away from zero.
      {Form::Grosze, "19.99", 0, "1999"},
      {Form::Grosze, "0.29", 0, "29"},  // 0.29 * 100 is just below 29
      {Form::Grosze, "12", 0, "1200"},
      {Form::Grosze, "0.005", 0, "1"},
      {Form::Grosze, "-0.005", 0, "-1"},
      {Form::Grosze, "0.015", 0, "2"},
      {Form::Grosze, "1.005", 0, "100"},  // 1.005 * 100 is below the half
      {Form::Grosze, "-0.001", 0, "0"},
      {Form::Grosze, " 5.5 ", 0, "550"},
      {Form::Grosze, "19,99", 0, "0"},
      {Form::Grosze, "", 0, "0"},
      {Form::Grosze, "1e20", 0, "10000000000000000000000"},  // beyond 64 bits: written, not wrapped
      {Form::Grosze, "-1e307", 0, "-inf"},
      // Posnet quantities: 0 or less is 1, "." as decimal point.
      {Form::PostnetQuantity, "", 2, "2"},
      {Form::PostnetQuantity, "", 1.5, "1.5"},
      {Form::PostnetQuantity, "", 0.001, "0.001"},
      {Form::PostnetQuantity, "", 0, "1"},
      {Form::PostnetQuantity, "", -2, "1"},
      {Form::PostnetQuantity, "", -0.5, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(c.form, c.text, c.q), c.want)
        << "form " << static_cast<int>(c.form) << " text \"" << c.text << "\" quantity " << c.q;
  }
}

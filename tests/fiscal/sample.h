// The sample order used across the fiscal tests and the lines each register gets for it.
#pragma once

#include <string>
#include <vector>

#include "fiscal/task.h"

namespace qm::fiscal::sample {

inline Order MugOrder() {
  return Order{.ID = 1234,
               .TotalToPay = "51.98",
               .Products = {{.Name = "Kubek ceramiczny 0,33 l", .Quantity = 2, .Price = "19.99", .TaxRate = "23.00"}},
               .Delivery = Delivery{.Cost = "12.00"}};
}

// Written with octal escapes: a hexadecimal escape would swallow the field letters that follow it.
inline const std::vector<std::string> MugElzabLines = {
    "@@IGNORABLE@@LCL\035RB",
    "LOR",
    "LIT\035GAKubek ceramiczny 0 33 l\036BA\036C2\036D19,99\036E39,98",
    "LIT\035GADostawa\036BA\036C1\036D12,00\036E12,00",
    "LAL\035QAANUMER\036BAA1234",
    "LAL\035QAASPOSOB ZAPLATY:\036BAAllegro",
    "LCL\035RA51,98",
};

inline const std::vector<std::string> MugPostnetLines = {
    "prncancel\t",
    "trinit\tbm1\t",
    "trline\tnaKubek ceramiczny 0 33 l\tpr1999\tvt0\til2\t",
    "trline\tnaDostawa\tpr1200\tvt0\t",
    "trend\tto5198\t",
};

}  // namespace qm::fiscal::sample

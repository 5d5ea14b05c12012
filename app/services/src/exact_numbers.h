// Numbers in a JSON text that the JSON library cannot hold exactly (integers
// beyond 64 bits, fractions, exponents) kept as they were written, so that a
// rewrite of someone else's document never changes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirra/error.h"

namespace app::exact_numbers {

struct Protected {
  // The text with each such number replaced by a placeholder string.
  std::string text;
  // Placeholder (with its quotes) and the number's own text.
  std::vector<std::pair<std::string, std::string>> numbers;
};

// Only tokens that are valid JSON numbers are replaced; anything else stays
// for the JSON reader to refuse.
lirra::Result<Protected> protect(std::string_view text);
// Puts the numbers back into a JSON text written from the protected one.
std::string restore(std::string written, const Protected& p);

}  // namespace app::exact_numbers

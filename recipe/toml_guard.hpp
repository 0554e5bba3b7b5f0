// What the TOML parser must not be shown. toml++ 3.3 asks whether a character is a blank in a
// way that is undefined behaviour for many non-ASCII characters (it runs into a branch marked
// unreachable), and it asks that wherever blanks may stand: everywhere outside strings and
// comments, and after a line-ending backslash in a multi-line string. Outside strings and
// comments such a character is a mistake in any case, so those are refused here first, with
// their place.
#pragma once

#include <optional>
#include <string_view>

#include "recipe.hpp"

namespace kvat::recipe {

// The first non-ASCII character where the parser would ask whether it is a blank, if any.
std::optional<Where> unsafe_character(std::string_view text);

} // namespace kvat::recipe

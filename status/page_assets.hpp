// The live page's files, built into the program so that the station needs nothing else.
#pragma once

#include <string_view>

namespace kvat::status {

std::string_view page_html();
std::string_view page_css();
std::string_view page_js();

} // namespace kvat::status

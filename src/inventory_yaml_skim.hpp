#pragma once
// yaml-cpp's scanner is slow, and most of a large inventory is host
// variables, of which the reader only needs "a mapping". A line scan blanks
// the host variable blocks made only of plain one-line `key: value` lines
// (line numbers stay); it stops blanking at the first line whose structure
// it does not fully understand and leaves the rest to yaml-cpp.

#include <string>
#include <string_view>

// `text` with those blocks blanked; the same text when it has tabs, CRs or
// Unicode line breaks.
std::string blank_host_variables(std::string_view text);

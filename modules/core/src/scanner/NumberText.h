#pragma once

#include <optional>
#include <string>

// Numbers in the scanner's command texts, read the same way whatever the process's locale:
// '.' is the decimal point.

// True when the text is not empty and holds only the digits '0' to '9' and '.'.
bool CommandIsNumber(const std::string& text);

// The number at the start of the text (after blanks and an optional sign), as the C library's
// strtod reads it in the "C" locale; empty when the text does not start with a number or the
// number does not fit a double.
std::optional<double> LeadingDouble(const std::string& text);

// The decimal integer at the start of the text (after blanks and an optional sign), as std::stoi
// reads it; empty when the text does not start with digits or the number does not fit an int.
std::optional<int> LeadingInteger(const std::string& text);

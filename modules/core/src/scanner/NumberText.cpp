/*
 * Parses the numbers in command texts with std::from_chars, which takes no notice of the locale.
 * One template skips the leading blanks and sign for both the double and the integer reader.
 */
#include "scanner/NumberText.h"

#include <cctype>
#include <charconv>
#include <system_error>

bool CommandIsNumber(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            return false;
    return true;
}

namespace {

// The number at the start of the text after blanks and a '+'; from_chars reads a '-' itself.
template <class Number> std::optional<Number> LeadingNumber(const std::string& text)
{
    const char* begin = text.data();
    const char* const end = begin + text.size();
    while (begin != end && std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    // from_chars does not accept a leading '+', so it is skipped here.
    if (begin != end && *begin == '+')
        ++begin;
    Number value{};
    const auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc())
        return std::nullopt;
    // Text after the number is ignored: "12abc" gives 12, and "12.7" read as an integer also gives
    // 12.
    return value;
}

} // namespace

std::optional<double> LeadingDouble(const std::string& text)
{
    return LeadingNumber<double>(text);
}

std::optional<int> LeadingInteger(const std::string& text)
{
    return LeadingNumber<int>(text);
}

// APMCharacterClasses: the character classes of the measurement name rules
// over Unicode code points, and the code-point views of UTF-8 text they are
// applied to.
//  - APMIsLetter: a letter (general category L*); combining marks are not
//    letters, so a letter written with a separate accent fails the name rules.
//  - APMIsDecimalDigit: a Unicode decimal digit (category Nd).
//  - APMIsNameCharacter: a letter, a decimal digit or "_".
//  - APMCodePoints: the code points of UTF-8 text, as the runtime's UTF-32
//    form has them (an invalid byte is one U+FFFD), so their count is
//    apm_UTF32Length.
//  - APMUTF16Length: the text's length in UTF-16 units.
//  - APMStringFromCodePoints: UTF-8 text of code points.
// Fixed tables: no locale, no state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

bool APMIsLetter(char32_t c);
bool APMIsDecimalDigit(char32_t c);
bool APMIsNameCharacter(char32_t c);

std::u32string APMCodePoints(std::string_view text);
size_t APMUTF16Length(std::string_view text);
std::string APMStringFromCodePoints(std::u32string_view codePoints);

#pragma once

// Windows gives a program its arguments and takes file names as UTF-16; the
// converter passes them on as UTF-8, so that every name in any script can be
// opened. A name that is not valid UTF-16 (a lone surrogate, which NTFS
// allows) is carried through in the generalised form of UTF-8 that encodes
// surrogates like any other code point, so that it reaches the system again
// exactly as it came.
//
// Plain C++, built for every system so that its tests run anywhere: each
// wchar_t holds one UTF-16 unit, whatever the width of wchar_t.

#include <string>

namespace orvantis::wide_names {

std::string to_utf8(const wchar_t* name);
// The name as the system takes it. Bytes that are not UTF-8 (which no
// argument brings) each stand for the code point of the same value.
std::wstring to_wide(const char* name);

} // namespace orvantis::wide_names

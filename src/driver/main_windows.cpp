// The Windows entry point. Windows hands a program its arguments in UTF-16;
// the narrow arguments of main would hold only what the ANSI code page can
// show, and a name outside it could not be opened. The paths go on as UTF-8,
// which every call of the converter takes back to UTF-16. The program path
// is shown in the usage line only, in the code page the console showed it
// in before.

#include <windows.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "wide_names/wide_names.h"

namespace {

std::string in_code_page(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    const auto count = static_cast<std::size_t>(argc);
    std::vector<std::string> arguments;
    arguments.reserve(count);
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(i == 0 ? in_code_page(argv[i])
                                   : orvantis::wide_names::to_utf8(argv[i]));
    }
    std::vector<char*> pointers;
    pointers.reserve(count + 1);
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return orvantis::run_conversion(argc, pointers.data());
}

#pragma once

// The names in a path, by the same rules on every system but for which
// characters separate them.

#include <cstddef>
#include <string>
#include <utility>

namespace orvantis::path_names {

// A path as the directory its last name is in, with its final separator
// (empty for the working directory), and that name.
template <typename Char, typename IsSeparator>
std::pair<std::basic_string<Char>, std::basic_string<Char>>
split_path(const std::basic_string<Char>& path, IsSeparator is_separator) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) {
        --end;
    }
    return {path.substr(0, end), path.substr(end)};
}

// A name that a directory can hold a file under: not a directory itself.
template <typename Char> bool plain_name(const std::basic_string<Char>& name) {
    const std::basic_string<Char> dot(1, Char{'.'});
    return !name.empty() && name != dot && name != dot + dot;
}

} // namespace orvantis::path_names

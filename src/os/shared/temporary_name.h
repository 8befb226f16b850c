#pragma once

#include <string>

namespace orvantis::output_system {

// A name for the new file beside the output that nobody can guess, so that
// a file planted in advance cannot take its place: ".orvantis-" and 16 hex
// digits from the system's random source, then ".tmp".
std::string temporary_name();

// What came of giving the new file one temporary name.
enum class NameTry { given, taken, failed };

// A name found taken means another file stands there, by chance or planted;
// after this many, something else is wrong.
inline constexpr int max_name_tries = 100;

// Calls give_name with one temporary name after another until it gives one
// or fails for a reason other than the name being taken; whether it gave one.
template <typename GiveName> bool give_temporary_name(GiveName give_name) {
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        const NameTry tried = give_name(temporary_name());
        if (tried != NameTry::taken) {
            return tried == NameTry::given;
        }
    }
    return false;
}

} // namespace orvantis::output_system

#pragma once

// The entry point every fuzz target defines, shared with the replay main.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

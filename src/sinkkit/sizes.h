// Byte counts as text for log lines.
#pragma once

#include <cstdint>
#include <string>

namespace strova::sinkkit {

// "512 B", "1.50 KB", "1.00 MB", ... up to "PB" (binary multiples, two
// decimals); counts from 2^60 upwards stay in PB.
std::string FormatSize(uint64_t size);

// FormatSize followed by the exact count: "1.50 KB (1536 bytes)".
std::string ReadableSize(uint64_t size);

}  // namespace strova::sinkkit

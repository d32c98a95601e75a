// Process-wide gate for diagnostic text written to std::cerr.
#pragma once

#include <iostream>

namespace ryn {

class Logger {
public:
    /// Message levels; compared as plain signed integers. The system writes with `warning` (2).
    enum mode : int { debug = 0, info = 1, warning = 2, error = 3 };

    /// Threshold: a piece is written when its mode >= current_mode. Starts at 0.
    static mode current_mode;

    static void setMode(mode m) noexcept;
};

using LoggerManip = std::ostream& (*)(std::ostream&);

/// Applies a stream manipulator (e.g. std::endl) to std::cerr when the gate is open.
Logger::mode operator<<(Logger::mode m, LoggerManip manip);

/// Writes any streamable value to std::cerr when the gate is open.
template <typename T>
Logger::mode operator<<(Logger::mode m, const T& value) {
    if (static_cast<int>(m) >= static_cast<int>(Logger::current_mode)) {
        std::cerr << value;
    }
    return m;
}

}  // namespace ryn

#include "interface/logger.h"

namespace ryn {

// Zero-initialised as a static; no other initialiser, so the gate starts fully open (mode 0).
Logger::mode Logger::current_mode;

void Logger::setMode(mode m) noexcept { current_mode = m; }

Logger::mode operator<<(Logger::mode m, LoggerManip manip) {
    if (static_cast<int>(m) >= static_cast<int>(Logger::current_mode)) {
        manip(std::cerr);
    }
    return m;
}

}  // namespace ryn

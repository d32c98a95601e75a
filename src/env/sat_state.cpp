// Text form of a satellite record.
#include "env/sat_state.h"

#include <ios>

#include <Eigen/Core>

namespace ryn {

std::ostream& operator<<(std::ostream& os, const SatState& state) {
    const std::ios_base::fmtflags saved_flags = os.flags();
    const std::streamsize saved_precision = os.precision();
    os.setf(std::ios_base::fixed, std::ios_base::floatfield);
    os.precision(4);

    // A transposed vector prints as one row in the matrix library's default format:
    // components separated by a space and right-aligned to the widest of them.
    os << "[SatState]\n"
       << "    R: [" << state.r_j2000.transpose() << "]"
       << "    V: [" << state.v_j2000.transpose() << "]"
       << "    dv_remain: " << state.dv_remain
       << "    Status: " << (state.is_alive ? "Alive" : "Dead") << "\n";

    os.flags(saved_flags);
    os.precision(saved_precision);
    return os;
}

}  // namespace ryn

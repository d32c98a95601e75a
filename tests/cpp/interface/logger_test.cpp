// Gate of the diagnostic logger: a piece is written exactly when its mode >= the threshold.
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "interface/logger.h"

namespace ryn {
namespace {

// Columns: threshold (Logger::current_mode), mode of the message, whether it is written.
struct GateCase {
    int threshold;
    int mode;
    bool written;
};

// GoogleTest finds this overload by argument-dependent lookup and shows its text for a failing row
// instead of the struct's raw bytes.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << "threshold " << c.threshold << ", mode " << c.mode;
}

class LoggerGate : public ::testing::TestWithParam<GateCase> {
protected:
    // Redirects std::cerr into captured_ and keeps the previous buffer, which TearDown needs to
    // undo the swap.
    void SetUp() override { saved_ = std::cerr.rdbuf(captured_.rdbuf()); }
    void TearDown() override {
        // The old buffer must be back before captured_ is destroyed, or std::cerr would keep
        // pointing at a dead buffer. The mode is static and outlives the fixture, so it is reset
        // too.
        std::cerr.rdbuf(saved_);
        Logger::setMode(Logger::debug);
    }
    std::ostringstream captured_;
    std::streambuf* saved_ = nullptr;
};

TEST_P(LoggerGate, EachPieceGatedByTheChainMode) {
    const GateCase& c = GetParam();
    Logger::setMode(static_cast<Logger::mode>(c.threshold));
    EXPECT_EQ(static_cast<int>(Logger::current_mode), c.threshold);

    const auto m = static_cast<Logger::mode>(c.mode);
    const Logger::mode afterText = m << "key: " << std::string("foo") << ' ' << 42 << ' ' << 1.5;
    // std::endl is a function template and cannot bind to an ordinary value parameter, so this
    // exercises the manipulator path separately from the text chain.
    const Logger::mode afterManip = m << std::endl;

    EXPECT_EQ(afterText, m);
    EXPECT_EQ(afterManip, m);
    // With threshold -5, mode -4 writes the whole line, while mode -6 leaves the capture empty,
    // newline included.
    EXPECT_EQ(captured_.str(), c.written ? "key: foo 42 1.5\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Gate, LoggerGate,
                         ::testing::Values(GateCase{0, 0, true}, GateCase{0, 2, true}, GateCase{-1, 0, true},
                                           GateCase{-5, -4, true}, GateCase{-5, -6, false}, GateCase{2, 2, true},
                                           GateCase{2, 1, false}, GateCase{3, 2, false}, GateCase{3, 3, true}));

TEST(LoggerState, StartsAtZeroAndManipulatorBelowThresholdWritesNothing) {
    // Reads process-wide state, so it holds only while tests that ran earlier have put the mode
    // back.
    EXPECT_EQ(static_cast<int>(Logger::current_mode), 0);

    std::ostringstream captured;
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    Logger::setMode(Logger::warning);
    const Logger::mode result = Logger::info << std::endl;
    // Without the fixture the swap is undone by hand, before the local buffer goes out of scope.
    std::cerr.rdbuf(saved);
    Logger::setMode(Logger::debug);

    EXPECT_EQ(result, Logger::info);
    EXPECT_EQ(static_cast<int>(result), 1);
    EXPECT_EQ(captured.str(), "");
}

}  // namespace
}  // namespace ryn

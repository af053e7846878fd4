// The tests' main. A run in which every test skipped exits 77, which ctest shows as skipped; with
// OSKVEL_TEST_SUMMARY set to a folder, each run leaves its counts and the reason of each skip
// there for the closing line of `./run test`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr int kAllSkipped = 77;  // SKIP_RETURN_CODE of every test

std::string SkipReason(const testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped()) {
            std::string reason = part.message();
            for (char& c : reason) {
                if (c == '\n') c = ' ';
            }
            return reason.empty() ? "no reason given" : reason;
        }
    }
    return "no reason given";
}

void WriteSummary(const char* folder, const char* program) {
    ::mkdir(folder, 0755);
    std::string name = program;
    name = name.substr(name.find_last_of('/') + 1);
    std::ofstream out(std::string(folder) + "/" + name + "." + std::to_string(::getpid()) + ".txt");
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    out << "counts " << unit.successful_test_count() << ' ' << unit.failed_test_count() << ' '
        << unit.skipped_test_count() << '\n';
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            if (info.should_run() && info.result()->Skipped()) {
                out << "skip " << name << ' ' << suite.name() << '.' << info.name() << ": "
                    << SkipReason(*info.result()) << '\n';
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    if (const char* folder = std::getenv("OSKVEL_TEST_SUMMARY"); folder != nullptr && *folder != '\0') {
        WriteSummary(folder, argv[0]);
    }
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (code == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return kAllSkipped;
    return code;
}

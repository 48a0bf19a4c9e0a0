// A minimal test harness for the standalone C++ core tests: TEST(name) registers a function, CHECK
// records a failure in the running test, and run_all() prints one line per test and a closing
// "N passed, N failed" line, returning the process exit code.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace harness {

struct TestCase {
    const char* name;
    void (*run)();
};

inline std::vector<TestCase>& registry() {
    static std::vector<TestCase> tests;
    return tests;
}

struct Register {
    Register(const char* name, void (*run)()) { registry().push_back({name, run}); }
};

inline const char* g_current = "";
inline int g_failures_in_test = 0;

inline void fail(const std::string& what, const char* file, int line) {
    if (++g_failures_in_test <= 8) std::printf("FAIL %s (%s:%d): %s\n", g_current, file, line, what.c_str());
}

template <class E, class F>
bool throws(F&& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    }
    return false;
}

inline int run_all() {
    int passed = 0, failed = 0;
    for (const TestCase& test : registry()) {
        g_current = test.name;
        g_failures_in_test = 0;
        try {
            test.run();
        } catch (const std::exception& e) {
            fail(std::string("exception: ") + e.what(), __FILE__, __LINE__);
        }
        if (g_failures_in_test == 0) {
            ++passed;
            std::printf("ok   %s\n", test.name);
        } else {
            ++failed;
            std::printf("FAIL %s: %d failed checks\n", test.name, g_failures_in_test);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace harness

#define TEST(name)                                         \
    void name();                                           \
    const harness::Register register_##name(#name, name); \
    void name()

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) harness::fail(#cond, __FILE__, __LINE__);        \
    } while (0)

#define CHECK_MSG(cond, msg)                                          \
    do {                                                              \
        if (!(cond)) harness::fail(msg, __FILE__, __LINE__);          \
    } while (0)
